// Runs the npm package s3rver (installed in testing/interop) on loopback for the cloud stand-in.
//
//   node s3rver_run.cjs DATA_DIR
//
// Prints one JSON line {"address", "port"} once listening (port 0 picks a free one) and stops
// when its standard input closes, so it never outlives the stand-in that started it.
'use strict';

const path = require('path');

const S3rver = require(path.join(__dirname, '..', 'interop', 'node_modules', 's3rver'));

const directory = process.argv[2];
if (!directory) {
  process.stderr.write('usage: s3rver_run.cjs DATA_DIR\n');
  process.exit(2);
}

const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  directory,
  vhostBuckets: false,
});

server.run().then(
  ({ address, port }) => {
    process.stdout.write(JSON.stringify({ address, port }) + '\n');
  },
  (err) => {
    process.stderr.write(`s3rver: ${err}\n`);
    process.exit(1);
  },
);

process.stdin.on('end', () => {
  server.close().finally(() => process.exit(0));
});
process.stdin.resume();
