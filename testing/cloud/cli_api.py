"""The "/api" routes the command line calls with a signed-in user's token: the endpoint list,
the endpoint relay, cloud-dispatched transfers and the progress batch.

  GET  /api/endpoints                  every registered endpoint
  POST /api/endpoints/{id}/request     {"protocol", "request"}: pushed to the endpoint as an
                                       "endpoint-request" frame; answers {"data": <its response>}
                                       once the agent's "endpoint-response" is in (504 after 60 s);
                                       an id no agent registered gets the generic echo
  POST /api/transfers                  {"mode", "source": {"uri"}, "dest": {"uri"}, "isFolder",
                                       ...}: both sides are "<endpoint>:<share>/<path>"; records
                                       the transfer and pushes a sender "transfer-task" to the
                                       source endpoint; answers {"id"}; while the transfer is
                                       "pending", the source's heartbeats list it too
  POST /api/progress/batch             {"transferIds"}: the records' chunk counts by id

The stand-in runs on the test machine, so it finds a dispatched file's size by the share's
"localPath" as the agent registered it. The last dispatch body is kept for tests.
"""
import asyncio
import itertools
import json
import math
import os
import uuid

from aiohttp import web

from testing.cloud import agent_api, api_commands, signaling

routes = web.RouteTableDef()

_request_ids = itertools.count(1)
RELAY_SECONDS = 60


def _split(uri):
    endpoint, _, rest = uri.partition(":")
    share, _, path = rest.partition("/")
    return endpoint, share, path


class AmbiguousName(Exception):
    pass


def _endpoint_named(data, name):
    """The one endpoint named |name|, else the endpoint with the id |name|, else None; a name
    that several endpoints have raises AmbiguousName."""
    named = [e for e in data.endpoints.values() if e["name"] == name]
    if len(named) > 1:
        raise AmbiguousName(f"Endpoint name '{name}' is ambiguous; it names "
                            f"{len(named)} endpoints: {', '.join(e['id'] for e in named)}")
    return named[0] if named else data.endpoints.get(name)


def _share_named(data, endpoint_id, name):
    return next((s for s in data.shares.values()
                 if s["endpointId"] == endpoint_id and s["name"] == name), None)


@routes.get("/api/endpoints")
async def list_endpoints(request):
    hub = agent_api._state(request).signaling
    return agent_api._ok([agent_api._endpoint_record(e, hub)
                          for e in agent_api._data(request).endpoints.values()])


@routes.post("/api/endpoints/{id}/request")
async def endpoint_request(request):
    endpoint = request.match_info["id"]
    if endpoint not in agent_api._data(request).endpoints:
        # Not an agent registered here: the generic route answers (the API commands' echo,
        # which checks a signature the request carries).
        return await api_commands.echo(request)
    body = await agent_api._body(request)
    state = agent_api._state(request)
    hub = state.signaling
    request_id = f"cli-{next(_request_ids)}"
    frame = {"type": "endpoint-request", "requestId": request_id,
             "protocol": body.get("protocol"), "request": body.get("request")}
    after = hub.seq
    if not await signaling.push(hub, endpoint, {"text": json.dumps(frame)}):
        return agent_api._fail(503, "Endpoint is offline", "ENDPOINT_OFFLINE")

    def answer():
        for f in hub.frames:
            if f["seq"] <= after or f["endpoint"] != endpoint or f["direction"] != "in" \
                    or f["type"] != "text" or request_id not in f["data"]:
                continue
            message = json.loads(f["data"])
            if message.get("type") == "endpoint-response" and \
                    message.get("requestId") == request_id:
                return message
        return None

    try:
        await hub.wait_for(lambda: answer() is not None, RELAY_SECONDS)
    except asyncio.TimeoutError:
        return agent_api._fail(504, "Endpoint did not answer", "ENDPOINT_TIMEOUT")
    return agent_api._ok(answer().get("response"))


@routes.post("/api/transfers")
async def dispatch_transfer(request):
    body = await agent_api._body(request)
    data = agent_api._data(request)
    state = agent_api._state(request)
    state.last_dispatch = body
    src_name, src_share_name, src_path = _split(body.get("source", {}).get("uri", ""))
    dst_name, dst_share_name, dst_path = _split(body.get("dest", {}).get("uri", ""))
    try:
        source = _endpoint_named(data, src_name)
        target = _endpoint_named(data, dst_name)
    except AmbiguousName as e:
        return agent_api._fail(409, str(e), "AMBIGUOUS_ENDPOINT")
    if source is None or target is None:
        return agent_api._fail(404, "Endpoint not found", "NOT_FOUND")
    src_share = _share_named(data, source["id"], src_share_name)
    dst_share = _share_named(data, target["id"], dst_share_name)
    if src_share is None or dst_share is None:
        return agent_api._fail(404, "Share not found", "NOT_FOUND")
    src_path = "/" + src_path.strip("/")
    local = os.path.join(src_share.get("localPath", ""), src_path.lstrip("/"))
    size = os.path.getsize(local) if os.path.isfile(local) else 0
    chunk = int(body.get("requestedChunkSize") or 32 * 1024 * 1024)
    # A random UUID, as the cloud and the agents give transfers their ids.
    tid = str(uuid.uuid4())
    name = os.path.basename(src_path.rstrip("/")) or src_share_name
    transfer = {"id": tid, "userId": "user-1", "sourceEndpointId": source["id"],
                "targetEndpointId": target["id"], "status": "pending", "fileName": name,
                "fileSize": size, "totalChunks": max(1, math.ceil(size / chunk)),
                "completedChunks": 0, "createdAt": agent_api._now(),
                "transferMethod": "p2p", "isFolder": bool(body.get("isFolder")),
                "destShareId": dst_share["id"], "destPath": "/" + dst_path.strip("/"),
                "chunkSize": chunk}
    data.transfers[tid] = transfer
    task = {"type": "transfer-task", "transferId": tid, "role": "sender", "fileName": name,
            "fileSize": size, "totalChunks": transfer["totalChunks"], "chunkSize": chunk,
            "sourceShareId": src_share["id"], "sourcePath": src_path,
            "destShareId": dst_share["id"], "destPath": transfer["destPath"],
            "isFolder": transfer["isFolder"],
            "sourcePeer": {"endpointId": source["id"], "endpointName": source["name"]},
            "targetPeer": {"endpointId": target["id"], "endpointName": target["name"],
                           "peerId": target.get("peerId"),
                           "multiaddrs": target.get("multiaddrs", []),
                           "x25519PublicKey": target.get("x25519PublicKey")}}
    if body.get("bwlimitBytesPerSec"):
        task["maxBytesPerSec"] = body["bwlimitBytesPerSec"]
    data.dispatched_tasks[tid] = task
    await signaling.push(state.signaling, source["id"], {"text": json.dumps(task)})
    return agent_api._ok({"id": tid, "status": "pending"})


@routes.post("/api/progress/batch")
async def progress_batch(request):
    body = await agent_api._body(request)
    data = agent_api._data(request)
    out = {}
    for tid in body.get("transferIds", []):
        transfer = data.transfers.get(tid)
        if transfer is not None:
            out[tid] = {"completedChunks": transfer.get("completedChunks", 0),
                        "totalChunks": transfer.get("totalChunks", 0),
                        "bytesTransferred": transfer.get("bytesTransferred", 0),
                        "speed": transfer.get("speed", 0)}
    return agent_api._ok(out)
