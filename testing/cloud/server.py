"""Starts the cloud stand-in.

  /usr/bin/python3 -m testing.cloud --port 0 --ready-file PATH --journal PATH
  /usr/bin/python3 testing/cloud/server.py ...   (same options)

Options:
  --host H            address to listen on (default 127.0.0.1)
  --port N            port; 0 picks a free one (default 0)
  --ready-file PATH   written once listening, atomically, as JSON:
                      {"host", "port", "url", "pid", "api_version"}
  --journal PATH      JSON-lines journal of every request (appended; created 0600)
  --api-version X     value of the API-version header of every "/api" answer (default 1.0.0)
  --tls-cert C --tls-key K   serve HTTPS with this certificate and key
  --parent-pid PID    stop when this process is gone (so a crashed test leaves nothing behind)
  --verbose           log every scripted step

SIGTERM and SIGINT stop it cleanly.
"""
import argparse
import asyncio
import json
import logging
import os
import signal
import ssl
import sys
from pathlib import Path

if __package__ in (None, ""):  # run as a script: make "testing.cloud" importable
    sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from aiohttp import web  # noqa: E402

from testing.cloud.app import DEFAULT_API_VERSION, CloudState, create_app  # noqa: E402


def parse_args(argv):
    parser = argparse.ArgumentParser(prog="cloud-stand-in", description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--ready-file")
    parser.add_argument("--journal")
    parser.add_argument("--api-version", default=DEFAULT_API_VERSION)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--parent-pid", type=int)
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return args


def write_ready_file(path, info):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(info, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


async def watch_parent(pid, stop):
    while not stop.is_set():
        if os.getppid() != pid:
            stop.set()
            return
        await asyncio.sleep(0.5)


async def serve(args):
    state = CloudState(args.journal, args.api_version)
    app = create_app(state)
    ssl_context = None
    if args.tls_cert:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.tls_cert, args.tls_key)
    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    # On SIGTERM the stand-in gives requests in flight a second to end, then drops the
    # connections still open: a WebSocket (signaling, user channel) ends only when its peer closes
    # it, which would hold every stop until the caller's SIGKILL.
    site = web.TCPSite(runner, args.host, args.port, ssl_context=ssl_context,
                       shutdown_timeout=1.0)
    await site.start()
    sockname = site._server.sockets[0].getsockname()
    port = sockname[1]
    host = f"[{args.host}]" if ":" in args.host else args.host
    scheme = "https" if ssl_context else "http"
    state.base_url = f"{scheme}://{host}:{port}"

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    watcher = None
    if args.parent_pid:
        watcher = asyncio.create_task(watch_parent(args.parent_pid, stop))

    info = {"host": args.host, "port": port, "url": state.base_url, "pid": os.getpid(),
            "api_version": args.api_version}
    if args.ready_file:
        write_ready_file(args.ready_file, info)
    print(f"cloud stand-in listening on {state.base_url}", file=sys.stderr, flush=True)

    await stop.wait()
    if watcher:
        watcher.cancel()
    await runner.cleanup()
    state.s3rver.close()
    state.journal.close()


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=logging.DEBUG if args.verbose else logging.WARNING,
                        format="cloud-stand-in %(levelname)s %(message)s")
    try:
        asyncio.run(serve(args))
    except OSError as e:
        print(f"cloud stand-in: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
