// An independent peer for the interoperability tests of the peer-to-peer stack, built from the
// npm packages of another implementation of the same public protocols (TCP, Noise, Yamux,
// identify). It prints one JSON object per line on standard output:
//   {"event":"listening","peer_id":...,"addrs":[...]}         after start-up
//   {"event":"identify","peer_id":...,"protocol_version":...,"agent_version":...}  per remote
//   {"event":"echoed","bytes":N}                              after serving one echo stream
//   {"event":"echo","ok":true|false,"bytes":N}                after its own echo (dial mode)
//   {"event":"response","body":...}                          the answer's JSON (request mode)
//   {"event":"flooded","streams":N}                          flood mode: every stream written
//   {"event":"answered","streams":N,"bodies":[...]}          flood mode: every stream answered
//   {"event":"error","message":...}
// Usage: node peer.mjs listen
//        node peer.mjs dial <multiaddr> <echo-protocol> <bytes>
//        node peer.mjs request <multiaddr> <protocol> <json>   (one length-prefixed JSON frame
//                                                               each way)
//        node peer.mjs flood <multiaddr> <protocol> <streams>  (on each stream a transfer chunk
//                                                               request that announces a payload
//                                                               of 134,283,264 bytes and sends
//                                                               64 KiB of it; then reads the
//                                                               answer frame and closes)
// It exits when standard input closes, or after 120 s at the latest.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { multiaddr } from '@multiformats/multiaddr'

const ECHO_PROTOCOL = '/tarnbeck/interop-echo/1.0.0'

function emit (obj) {
  process.stdout.write(JSON.stringify(obj) + '\n')
}

function pattern (n) {
  const b = new Uint8Array(n)
  for (let i = 0; i < n; i++) b[i] = (i * 31 + 7) & 0xff
  return b
}

const [mode, target, protocolArg, bytesArg] = process.argv.slice(2)

const node = await createLibp2p({
  addresses: { listen: mode === 'listen' ? ['/ip4/127.0.0.1/tcp/0'] : [] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  services: { identify: identify() }
})

const identified = new Map()
node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  const id = d.peerId.toString()
  identified.set(id, true)
  emit({ event: 'identify', peer_id: id, protocol_version: d.protocolVersion ?? null, agent_version: d.agentVersion ?? null })
})

await node.handle(ECHO_PROTOCOL, async (stream) => {
  let n = 0
  try {
    for await (const chunk of stream) {
      n += chunk.byteLength
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
    emit({ event: 'echoed', bytes: n })
  } catch (e) {
    emit({ event: 'error', message: 'echo handler: ' + e.message })
  }
})

async function shutdown (code) {
  try { await node.stop() } catch {}
  process.exit(code)
}
process.stdin.on('end', () => shutdown(0))
process.stdin.resume()
setTimeout(() => { emit({ event: 'error', message: 'time limit reached' }); shutdown(2) }, 120000).unref()

emit({ event: 'listening', peer_id: node.peerId.toString(), addrs: node.getMultiaddrs().map(String) })

if (mode === 'dial') {
  try {
    const addr = multiaddr(target)
    const remote = target.split('/p2p/').pop()
    const conn = await node.dial(addr)
    // Wait for identify of the remote before the echo, so its outcome is reported first.
    for (let i = 0; i < 100 && !identified.has(remote); i++) await new Promise(r => setTimeout(r, 50))
    const size = Number(bytesArg ?? 1024)
    const data = pattern(size)
    const stream = await conn.newStream(protocolArg ?? ECHO_PROTOCOL)
    const reading = (async () => {
      const parts = []
      let got = 0
      for await (const chunk of stream) {
        parts.push(chunk.subarray())
        got += chunk.byteLength
      }
      const all = new Uint8Array(got)
      let at = 0
      for (const p of parts) { all.set(p, at); at += p.byteLength }
      return all
    })()
    for (let at = 0; at < size; at += 65536) {
      if (!stream.send(data.subarray(at, Math.min(size, at + 65536)))) await stream.onDrain()
    }
    await stream.close()
    const back = await reading
    const ok = back.length === data.length && back.every((v, i) => v === data[i])
    emit({ event: 'echo', ok, bytes: back.length })
  } catch (e) {
    emit({ event: 'error', message: 'dial: ' + e.message })
  }
}

if (mode === 'request') {
  try {
    const conn = await node.dial(multiaddr(target))
    const stream = await conn.newStream(protocolArg)
    const body = new TextEncoder().encode(bytesArg)
    const frame = new Uint8Array(4 + body.length)
    new DataView(frame.buffer).setUint32(0, body.length)
    frame.set(body, 4)
    const reading = (async () => {
      const parts = []
      for await (const chunk of stream) parts.push(...chunk.subarray())
      return Uint8Array.from(parts)
    })()
    if (!stream.send(frame)) await stream.onDrain()
    await stream.close()
    const back = await reading
    emit({ event: 'response', body: new TextDecoder().decode(back.subarray(4)) })
  } catch (e) {
    emit({ event: 'error', message: 'request: ' + e.message })
  }
}

if (mode === 'flood') {
  try {
    const conn = await node.dial(multiaddr(target))
    const count = Number(bytesArg ?? 100)
    const json = new TextEncoder().encode(JSON.stringify({ action: 'chunk', transferId: 'flood', chunkIndex: 0, checksum: 'x' }))
    const head = new Uint8Array(1 + 4 + json.length + 4)
    const view = new DataView(head.buffer)
    head[0] = 1
    view.setUint32(1, json.length)
    head.set(json, 5)
    view.setUint32(5 + json.length, 134283264)
    const some = new Uint8Array(65536)
    const streams = []
    for (let i = 0; i < count; i++) {
      streams.push(await conn.newStream(protocolArg, { maxOutboundStreams: count + 10 }))
    }
    await Promise.all(streams.map(async (stream) => {
      if (!stream.send(head)) await stream.onDrain()
      if (!stream.send(some)) await stream.onDrain()
    }))
    emit({ event: 'flooded', streams: streams.length })
    const bodies = await Promise.all(streams.map(async (stream) => {
      const parts = []
      for await (const chunk of stream) parts.push(...chunk.subarray())
      try { await stream.close() } catch {}
      return new TextDecoder().decode(Uint8Array.from(parts).subarray(4))
    }))
    emit({ event: 'answered', streams: bodies.length, bodies })
  } catch (e) {
    emit({ event: 'error', message: 'flood: ' + e.message })
  }
}
