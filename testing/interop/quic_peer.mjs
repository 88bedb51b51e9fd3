// Scratch interop peer: a js-libp2p node with the QUIC transport and an echo protocol.
//   node peer.mjs listen            -> prints {"peer": ..., "addrs": [...]}, serves one echo stream
//   node peer.mjs dial <multiaddr>  -> opens /echo/1.0.0, sends a line, prints "ECHO <text>"
import { createLibp2p } from 'libp2p'
import { quic } from '@chainsafe/libp2p-quic'
import { multiaddr } from '@multiformats/multiaddr'

const node = await createLibp2p({
  addresses: { listen: process.argv[2] === 'listen' ? ['/ip4/127.0.0.1/udp/0/quic-v1'] : [] },
  transports: [quic()],
  connectionGater: { denyDialMultiaddr: () => false },
})
let served = 0
await node.handle('/echo/1.0.0', async (stream) => {
  for await (const chunk of stream) stream.send(chunk.subarray())
  await stream.close()
  served++
  // A listening peer serves one echo stream, then leaves.
  if (process.argv[2] === 'listen') setTimeout(async () => { await node.stop(); process.exit(0) }, 200)
})
await node.start()

if (process.argv[2] === 'listen') {
  console.log(JSON.stringify({ peer: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) }))
  setTimeout(() => process.exit(1), 30000).unref()
} else {
  const stream = await node.dialProtocol(multiaddr(process.argv[3]), '/echo/1.0.0')
  stream.send(new TextEncoder().encode('hello from js'))
  await stream.close()
  let text = ''
  for await (const chunk of stream) text += new TextDecoder().decode(chunk.subarray())
  const conn = node.getConnections()[0]
  console.log(`ECHO ${text} REMOTE ${conn.remotePeer.toString()} SELF ${node.peerId.toString()}`)
  await node.stop()
  process.exit(0)
}
