"""NAT traversal: the connect messages that carry NAT traversal offers between two agents.

The cloud stand-in's signaling relays connect-request and connect-response to the endpoint
named by "targetEndpointId"; the agents' coordinators exchange their offers through it. Pipe
sends to another endpoint connect through the coordinator: on this machine over loopback, and
between two network namespaces each behind its own NAT router.
"""
import asyncio
import hashlib
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import tomllib

import aiohttp
import pytest

from agent_helpers import (
    LOOPBACK_PEERS, RUNNING, b3sum, log_text, rerun_in_new_netns, start_paired_agents, stop_agents,
    wait_agent_serving, wait_for, write_paired_config)
from conftest import Programs, StandIn
from pipe_client import pipe_request, pipe_socket_path

MIB = 1024 * 1024
NAT_DEBUG = {"TARNBECK_LOG": "info,tarnbeck::nat=debug", "TARNBECK_STUN_SERVERS": ""}


# ---------------------------------------------------------------- the stand-in's relay

def register_endpoint(cloud, name):
    status, _, body = cloud.request(
        "POST", "/api/endpoints/register-authenticated",
        json.dumps({"endpointName": name, "endpointType": "agent"}),
        {"Content-Type": "application/json"})
    assert status == 200, body
    data = json.loads(body)["data"]
    return data["endpoint"]["id"], data["endpointToken"]


def connect_message(kind, sender, target, request_id):
    message = {"type": kind, "requestId": request_id, "fromEndpointId": sender,
               "peerId": "12D3KooWExample", "multiaddrs": ["/ip4/192.0.2.1/udp/4001/quic-v1"]}
    if target is not None:
        message["targetEndpointId"] = target
    return json.dumps(message)


async def relay_round(cloud, endpoints, sends):
    """Connects every endpoint (id, token) to the signaling WebSocket, registers it, sends each
    (sender index, text) and returns the texts relayed to each endpoint, in order."""
    ws_url = cloud.url.replace("http://", "ws://")
    received = {i: [] for i in range(len(endpoints))}
    async with aiohttp.ClientSession() as session:
        sockets = []
        for endpoint_id, token in endpoints:
            ws = await session.ws_connect(
                f"{ws_url}/api/signaling/{endpoint_id}?role=agent&token={token}")
            await ws.send_str(json.dumps({"type": "register", "peerId": "p"}))
            assert json.loads((await ws.receive()).data)["type"] == "registered"
            sockets.append(ws)
        for sender, text in sends:
            await sockets[sender].send_str(text)
        # The stand-in handles one connection's frames in order and relays before it reads on,
        # so a sender's pong means its messages have been written to their targets; a second
        # round of pings then collects everything relayed to each endpoint.
        for _ in range(2):
            for i, ws in enumerate(sockets):
                await ws.send_str('{"type":"ping"}')
                while True:
                    msg = await ws.receive(timeout=10)
                    if json.loads(msg.data)["type"] == "pong":
                        break
                    received[i].append(msg.data)
        for ws in sockets:
            await ws.close()
    return received


def test_relay_passes_connect_messages_to_their_target_only(cloud):
    a = register_endpoint(cloud, "relay-a")
    b = register_endpoint(cloud, "relay-b")
    request = connect_message("connect-request", a[0], b[0], "r1")
    response = connect_message("connect-response", b[0], a[0], "r1")
    untargeted = connect_message("connect-request", a[0], None, "r2")
    to_self = connect_message("connect-request", a[0], a[0], "r3")
    to_unknown = connect_message("connect-request", a[0], "ep-nobody", "r4")
    got = asyncio.run(relay_round(cloud, [a, b], [
        (0, request), (1, response), (0, untargeted), (0, to_self), (0, to_unknown)]))
    assert got == {0: [response], 1: [request]}


def test_relay_can_drop_connect_responses(cloud):
    a = register_endpoint(cloud, "relay-a")
    b = register_endpoint(cloud, "relay-b")
    cloud.set_signaling_relay(dropped=["connect-response"])
    request = connect_message("connect-request", a[0], b[0], "r1")
    response = connect_message("connect-response", b[0], a[0], "r1")
    got = asyncio.run(relay_round(cloud, [a, b], [(0, request), (1, response)]))
    assert got == {0: [], 1: [request]}
    # The dropped answer is still journaled as received from its sender.
    assert any('"connect-response"' in f["data"] for f in cloud.signaling_frames(b[0])
               if f["direction"] == "in")
    cloud.set_signaling_relay(dropped=[])
    got = asyncio.run(relay_round(cloud, [a, b], [(1, response)]))
    assert got == {0: [response], 1: []}


# ---------------------------------------------------------------- agents on this machine

def endpoint_of(programs):
    path = programs.config_dir / ".config" / "tarnbeck" / "config.toml"
    return tomllib.loads(path.read_text())["endpoint_id"]


def sent_by(cloud, endpoint, kind):
    """The agent's signaling messages of type |kind|, parsed, in order."""
    out = []
    for frame in cloud.signaling_frames(endpoint):
        if frame["direction"] == "in" and frame["type"] == "text":
            message = json.loads(frame["data"])
            if message.get("type") == kind:
                out.append(message)
    return out


def peer_id_of(cloud, endpoint):
    return sent_by(cloud, endpoint, "register")[0]["peerId"]


def quic_port(proc):
    found = re.search(r"\[P2P\] Now listening on: /ip4/0\.0\.0\.0/udp/(\d+)/quic-v1",
                      log_text(proc))
    assert found, log_text(proc)
    return int(found.group(1))


def send(programs, source, dest_uri, timeout=120):
    """|timeout|: the longest wait for the pipe's next line."""
    _, last = pipe_request(pipe_socket_path(programs.runtime_dir),
                           {"type": "transfer", "source_path": str(source), "dest_uri": dest_uri},
                           timeout=timeout)
    return last


def start_pair(binary_dir, root, cloud, env):
    """Agents "nat-a" (share "Outbox") and "nat-b" (share "Inbox"); both admit each other.
    Returns (started, {name: folder})."""
    folders = {name: root / f"{name}-share" for name in ("nat-a", "nat-b")}
    for folder in folders.values():
        folder.mkdir()
    started = start_paired_agents(binary_dir, root, cloud,
                                  [("nat-a", "Outbox", folders["nat-a"]),
                                   ("nat-b", "Inbox", folders["nat-b"])], env=env)
    admit_the_later_peer(cloud, started)
    return started, folders


def admit_the_later_peer(cloud, started):
    """nat-a fetched its first peer list before nat-b existed, and learns of nat-b when a refused
    connect message makes it fetch the list again: a stranger's request does that before the
    test's own exchanges (whose answers nat-a would otherwise ignore as from an unpaired peer)."""
    stranger = stranger_peer_id()
    asyncio.run(send_as_stranger(cloud, [offer_to(
        endpoint_of(started["nat-a"][0]), "ep-stranger", stranger, "wake",
        [f"/ip4/10.9.9.9/udp/9/quic-v1/p2p/{stranger}"], nat=False)]))
    wait_for(lambda: "[PeerGate] Authorized 2 paired peer(s)" in log_text(started["nat-a"][1]),
             timeout=60, what="nat-a admitting nat-b")


def b58encode(data):
    alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
    n = int.from_bytes(data, "big")
    out = ""
    while n:
        n, r = divmod(n, 58)
        out = alphabet[r] + out
    return "1" * (len(data) - len(data.lstrip(b"\0"))) + out


def stranger_peer_id():
    """A well-formed peer id (identity multihash of an Ed25519 key) that nobody paired."""
    key = hashlib.sha256(os.urandom(16)).digest()
    return b58encode(bytes([0x00, 0x24, 0x08, 0x01, 0x12, 0x20]) + key)


async def send_over_signaling(cloud, endpoint, token, texts, peer_id=None):
    """Sends |texts| on |endpoint|'s signaling WebSocket (registering |peer_id| first when
    given) and returns once the stand-in has handled them: it answers a connection's frames in
    order, so the pong to a closing ping comes after them."""
    ws_url = cloud.url.replace("http", "ws", 1)  # https: wss
    async with aiohttp.ClientSession() as session:
        ws = await session.ws_connect(
            f"{ws_url}/api/signaling/{endpoint}?role=agent&token={token}",
            ssl=cloud.ssl_context or True)
        if peer_id is not None:
            await ws.send_str(json.dumps({"type": "register", "peerId": peer_id}))
            assert json.loads((await ws.receive()).data)["type"] == "registered"
        for text in texts:
            await ws.send_str(text)
        await ws.send_str('{"type":"ping"}')
        while json.loads((await ws.receive(timeout=10)).data)["type"] != "pong":
            pass
        await ws.close()


async def send_as_stranger(cloud, texts):
    """Registers a throw-away endpoint on the signaling WebSocket and sends |texts| from it."""
    endpoint, token = register_endpoint(cloud, "stranger")
    await send_over_signaling(cloud, endpoint, token, texts, peer_id=stranger_peer_id())


def offer_to(target, sender, peer, request_id, candidates, nat=True):
    message = {"type": "connect-request", "requestId": request_id, "fromEndpointId": sender,
               "targetEndpointId": target, "peerId": peer,
               "multiaddrs": [c.split("/p2p/")[0] for c in candidates]}
    if nat:
        message["nat"] = {"version": 1, "sessionId": request_id, "generation": 1,
                          "gatheredAtMs": 0,
                          "candidates": [{"kind": "host", "multiaddr": c, "priority": 200}
                                         for c in candidates]}
    return json.dumps(message)


def test_simultaneous_sends_settle_on_one_session(binary_dir, tmp_path):
    with StandIn.start(tmp_path / "cloud") as cloud:
        started, folders = start_pair(binary_dir, tmp_path, cloud, {**LOOPBACK_PEERS, **NAT_DEBUG})
        try:
            (a, _), (b, _) = started["nat-a"], started["nat-b"]
            a_id, b_id = endpoint_of(a), endpoint_of(b)
            source = folders["nat-a"] / "one.bin"
            source.write_bytes(os.urandom(MIB))

            # Both ends start at once: the offers cross, the smaller session id wins on both.
            cloud.set_signaling_relay(held=["connect-request"])
            back = folders["nat-b"] / "back.bin"
            back.write_bytes(os.urandom(MIB))
            answers = {}
            senders = [
                (a, source, "nat-b:Inbox/"), (b, back, "nat-a:Outbox/")]
            threads = [threading.Thread(target=lambda i=i, s=s: answers.__setitem__(i, send(*s)))
                       for i, s in enumerate(senders)]
            for t in threads:
                t.start()
            wait_for(lambda: sent_by(cloud, a_id, "connect-request")
                     and sent_by(cloud, b_id, "connect-request"), what="both offers")
            assert cloud.release_held_relay() == 2
            for t in threads:
                t.join(timeout=150)
            assert answers[0]["type"] == "completed", answers[0]
            assert answers[1]["type"] == "completed", answers[1]
            assert b3sum(folders["nat-b"] / "one.bin") == b3sum(source)
            assert b3sum(folders["nat-a"] / "back.bin") == b3sum(back)
            offers = {name: sent_by(cloud, endpoint_of(p), "connect-request")[-1]["requestId"]
                      for name, (p, _) in started.items()}
            winner = min(offers.values(), key=lambda sid: sid.encode())
            loser_name = next(n for n, sid in offers.items() if sid != winner)
            winner_name = next(n for n, sid in offers.items() if sid == winner)
            kept = "Keeping winning simultaneous NAT session peer="
            winner_log = log_text(started[winner_name][1])
            if kept not in winner_log:
                # The loser's offer reached the winner only once the winner's own session had
                # connected (a loaded machine delivers the two released offers far apart): it
                # is answered as a new offer, which the loser, having dropped it, lets go.
                connected = winner_log.find("Direct QUIC NAT traversal connected")
                late = winner_log.find(
                    f"Sent NAT traversal answer before dialing session={offers[loser_name]}")
                assert 0 <= connected < late, winner_log
            else:
                assert f"session={winner}" in winner_log, winner_log
            assert (f"Sent NAT traversal answer before dialing session={winner}"
                    in log_text(started[loser_name][1]))
        finally:
            stop_agents(started)


def test_connect_requests_are_checked_before_anything_is_sent(binary_dir, tmp_path):
    env = {**NAT_DEBUG, "TARNBECK_ALLOW_LOOPBACK_PEERS": "0"}
    with StandIn.start(tmp_path / "cloud") as cloud:
        started, folders = start_pair(binary_dir, tmp_path, cloud, env)
        try:
            (a, _), (b, b_proc) = started["nat-a"], started["nat-b"]
            a_id, b_id = endpoint_of(a), endpoint_of(b)
            a_peer = peer_id_of(cloud, a_id)
            # A socket where the refused offers point: nothing may reach it.
            trap = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            trap.bind(("127.0.0.1", 0))
            trap.setblocking(False)
            trap_addr = f"/ip4/127.0.0.1/udp/{trap.getsockname()[1]}/quic-v1"
            stranger = stranger_peer_id()
            asyncio.run(send_as_stranger(cloud, [
                # a peer id the gate does not admit
                offer_to(b_id, a_id, stranger, "bad-peer", [f"{trap_addr}/p2p/{stranger}"]),
                # candidates on this machine's loopback only
                offer_to(b_id, a_id, a_peer, "loopback", [f"{trap_addr}/p2p/{a_peer}"]),
                # and last, a request without an offer: answered with plain addresses
                offer_to(b_id, a_id, a_peer, "legacy", [f"/ip4/10.9.9.9/udp/9/quic-v1/p2p/{a_peer}"],
                         nat=False),
            ]))
            wait_for(lambda: sent_by(cloud, b_id, "connect-response"), what="the legacy answer")
            answers = sent_by(cloud, b_id, "connect-response")
            assert [m["requestId"] for m in answers] == ["legacy"], answers
            assert "nat" not in answers[0] and answers[0]["multiaddrs"], answers[0]
            log = log_text(b_proc)
            assert log.count("Ignoring connect request with invalid peer identity") == 1, log
            assert "Ignoring NAT traversal offer whose candidates are all loopback addresses" in log
            assert "Force-dialing legacy peer with its signaled addresses" in log, log
            with pytest.raises(BlockingIOError):
                trap.recv(2048)
            trap.close()
        finally:
            stop_agents(started)


def test_punch_drill_fails_the_send_with_its_stage_and_code(binary_dir, tmp_path):
    env = {**LOOPBACK_PEERS, **NAT_DEBUG, "TARNBECK_FORCE_PUNCH_FAIL": "1"}
    with StandIn.start(tmp_path / "cloud") as cloud:
        started, folders = start_pair(binary_dir, tmp_path, cloud, env)
        try:
            source = folders["nat-a"] / "drill.bin"
            source.write_bytes(b"x")
            last = send(started["nat-a"][0], source, "nat-b:Inbox/")
            assert last["type"] == "error", last
            assert last["message"].endswith(
                "forced by TARNBECK_FORCE_PUNCH_FAIL (drill) "
                "(stage=punch_quic, code=quic_hole_punch_timeout)"), last
            assert not sent_by(cloud, endpoint_of(started["nat-a"][0]), "connect-request")
        finally:
            stop_agents(started)


def test_restarted_sender_is_answered_while_its_former_session_still_runs(binary_dir, tmp_path):
    """nat-a is killed right after a completed copy and started again (same peer id, new session
    ids) while nat-b still runs the session nat-a's former instance started: nat-b takes up the
    new offer at once, so the next copy connects without waiting out the former session."""
    env = {**LOOPBACK_PEERS, **NAT_DEBUG}
    with StandIn.start(tmp_path / "cloud") as cloud:
        started, folders = start_pair(binary_dir, tmp_path, cloud, env)
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            (a, a_proc), (b, b_proc) = started["nat-a"], started["nat-b"]
            a_id, b_id = endpoint_of(a), endpoint_of(b)
            a_peer = peer_id_of(cloud, a_id)
            first = folders["nat-a"] / "first.bin"
            first.write_bytes(os.urandom(MIB))
            last = send(a, first, "nat-b:Inbox/")
            assert last["type"] == "completed", last
            os.killpg(a_proc.pid, signal.SIGKILL)
            a_proc.wait(timeout=30)

            # The former instance's last offer, still on its way when it was killed: nat-b
            # answers it and punches toward an address where nothing answers any more. Its
            # session id is the smallest there is, so no later one wins a tie-break against it.
            silent.bind(("127.0.0.1", 0))
            former = "00000000-0000-4000-8000-000000000000"
            candidate = f"/ip4/127.0.0.1/udp/{silent.getsockname()[1]}/quic-v1/p2p/{a_peer}"
            offer = json.loads(offer_to(b_id, a_id, a_peer, former, [candidate]))
            offer["nat"]["gatheredAtMs"] = int(time.time() * 1000)
            cloud.signaling_push(b_id, text=json.dumps(offer))
            wait_for(lambda: former in [m["requestId"] for m in
                                        sent_by(cloud, b_id, "connect-response")],
                     what="nat-b answering the former instance's offer")

            a_proc = a.start("tarnbeck-agent", "dev", env=env, log_name="tarnbeck-agent-2.log")
            started["nat-a"] = (a, a_proc)
            wait_agent_serving("nat-a", a, a_proc)
            offers_before = len(sent_by(cloud, a_id, "connect-request"))
            second = folders["nat-a"] / "second.bin"
            second.write_bytes(os.urandom(MIB))
            last = send(a, second, "nat-b:Inbox/")
            assert last["type"] == "completed", (last, log_text(b_proc))
            assert b3sum(folders["nat-b"] / "second.bin") == b3sum(second)
            assert "deadline reached" not in log_text(a_proc), log_text(a_proc)
            # The restarted instance's offer replaced the former session and was answered.
            newer = sent_by(cloud, a_id, "connect-request")[offers_before]["requestId"]
            answered = [m["requestId"] for m in sent_by(cloud, b_id, "connect-response")]
            assert newer in answered, (newer, answered)
            log = log_text(b_proc)
            assert "Keeping winning simultaneous NAT session" not in log, log
            assert (f"Replacing the NAT session the peer started earlier with its newer one "
                    f"peer={a_peer} session={newer} replaced={former}") in log, log
        finally:
            silent.close()
            stop_agents(started)


# ---------------------------------------------------------------- two agents behind two NATs
#
# The test re-runs itself in a network namespace of its own, which plays the public internet:
# a bridge with 198.18.0.1 where the stand-in and coturn listen. Each agent runs in a namespace
# of its own with a private address, behind a router namespace that masquerades its traffic
# (nftables) and drops what arrives unasked, as home routers do.

IN_LAB = "TARNBECK_TEST_IN_NAT_LAB"
PUBLIC_IP = "198.18.0.1"
STUN_PORT = 3478


def rerun_in_nat_lab(test_name):
    rerun_in_new_netns(__file__, test_name, IN_LAB, tools=("unshare", "ip", "nft", "turnserver"),
                       timeout=900)


class NatLab:
    """The namespaces and links of the lab; remove() takes them all down."""

    def __init__(self, random_ports):
        self.random_ports = random_ports
        self.namespaces = []
        self.hosts = {}

    def run(self, *cmd, ns=None, stdin=None):
        full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
        done = subprocess.run(full, input=stdin, capture_output=True, text=True)
        if done.returncode != 0:
            self.remove()
            pytest.skip(f"cannot build the NAT lab ({' '.join(full)}): {done.stderr.strip()}")

    def build(self):
        tag = str(os.getpid())
        self.run("ip", "link", "set", "lo", "up")
        self.run("ip", "link", "add", "pub0", "type", "bridge")
        self.run("ip", "addr", "add", f"{PUBLIC_IP}/24", "dev", "pub0")
        self.run("ip", "link", "set", "pub0", "up")
        for i, side in ((1, "a"), (2, "b")):
            router, host = f"tbr{side}{tag}", f"tbh{side}{tag}"
            for ns in (router, host):
                self.run("ip", "netns", "add", ns)
                self.namespaces.append(ns)
            wan, lan = f"wan{side}", f"lan{side}"
            self.run("ip", "link", "add", f"vp{side}", "type", "veth", "peer", "name", wan)
            self.run("ip", "link", "set", wan, "netns", router)
            self.run("ip", "link", "set", f"vp{side}", "master", "pub0")
            self.run("ip", "link", "set", f"vp{side}", "up")
            self.run("ip", "link", "add", lan, "type", "veth", "peer", "name", f"eth{side}")
            self.run("ip", "link", "set", lan, "netns", router)
            self.run("ip", "link", "set", f"eth{side}", "netns", host)
            for cmd in (("ip", "link", "set", "lo", "up"),
                        ("ip", "addr", "add", f"198.18.0.1{i}/24", "dev", wan),
                        ("ip", "link", "set", wan, "up"),
                        ("ip", "addr", "add", f"10.{i}.0.1/24", "dev", lan),
                        ("ip", "link", "set", lan, "up"),
                        ("sysctl", "-qw", "net.ipv4.ip_forward=1")):
                self.run(*cmd, ns=router)
            masquerade = "masquerade random" if self.random_ports else "masquerade"
            rules = (f"table ip nat {{\n chain post {{\n  type nat hook postrouting priority 100;\n"
                     f"  oifname \"{wan}\" {masquerade};\n }}\n}}\n"
                     f"table ip filter {{\n chain input {{\n  type filter hook input priority 0;\n"
                     f"  iifname \"{wan}\" drop;\n }}\n}}\n")
            self.run("nft", "-f", "-", ns=router, stdin=rules)
            for cmd in (("ip", "link", "set", "lo", "up"),
                        ("ip", "addr", "add", f"10.{i}.0.2/24", "dev", f"eth{side}"),
                        ("ip", "link", "set", f"eth{side}", "up"),
                        ("ip", "route", "add", "default", "via", f"10.{i}.0.1")):
                self.run(*cmd, ns=host)
            self.hosts[side] = host
        return self

    def remove(self):
        for ns in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.namespaces = []


def start_coturn(root):
    proc = subprocess.Popen(
        ["turnserver", "-n", "--stun-only", "--no-tcp", "--listening-ip", PUBLIC_IP,
         "--listening-port", str(STUN_PORT), "--no-cli", "--no-tls", "--no-dtls",
         "--relay-threads", "1", "--simple-log", "--userdb", str(root / "turndb"),
         "--pidfile", str(root / "turnserver.pid"), "--log-file", str(root / "turnserver.log")],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def answers():
        request = bytes.fromhex("000100002112a442") + os.urandom(12)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(0.2)
            s.sendto(request, (PUBLIC_IP, STUN_PORT))
            try:
                return len(s.recv(512)) >= 20
            except OSError:
                return False
    wait_for(answers, what="coturn answering")
    return proc


def run_behind_nats(binary_dir, root, random_ports, check):
    """Builds the lab, starts the stand-in, coturn and one agent behind each NAT ("nat-a" with
    share "Outbox", "nat-b" with "Inbox"), and calls check(cloud, started, folders)."""
    lab = NatLab(random_ports).build()
    coturn = None
    started = {}
    try:
        coturn = start_coturn(root)
        # Off loopback the agents speak to the cloud over TLS only.
        pytest.importorskip("cryptography")
        from testing.cloud import test_ca
        test_ca.make(str(root), extra_ips=(PUBLIC_IP,))
        with StandIn.start(root / "cloud", host=PUBLIC_IP, tls_cert=root / "server.pem",
                           tls_key=root / "server.key") as cloud:
            env = {"TARNBECK_LOG": "info,tarnbeck::nat=debug",
                   "TARNBECK_STUN_SERVERS": f"{PUBLIC_IP}:{STUN_PORT}",
                   "SSL_CERT_FILE": str(root / "ca.pem")}
            folders = {}
            for side, share in (("a", "Outbox"), ("b", "Inbox")):
                name = f"nat-{side}"
                folders[name] = root / f"{name}-share"
                folders[name].mkdir()
                programs = Programs(binary_dir, root / name)
                programs.api_url = cloud.url
                write_paired_config(programs, cloud, name=name,
                                    shares=[(share, folders[name])])
                proc = programs.start("tarnbeck-agent", "dev", env=env,
                                      prefix=["ip", "netns", "exec", lab.hosts[side]])
                started[name] = (programs, proc)
                wait_for(lambda: RUNNING in log_text(proc), timeout=90, what=f"agent {name}")
                wait_for(lambda: pipe_socket_path(programs.runtime_dir).exists(),
                         what=f"the pipe of {name}")
            wait_for(lambda: "[PeerGate] Authorized 2 paired peer(s)"
                     in log_text(started["nat-b"][1]), timeout=90, what="nat-b admitting nat-a")
            admit_the_later_peer(cloud, started)
            check(cloud, started, folders)
    finally:
        stop_agents(started)
        if coturn is not None:
            coturn.terminate()
            coturn.wait(timeout=10)
        lab.remove()


def test_pipe_send_through_two_nats_over_a_punched_connection(binary_dir, tmp_path):
    if os.environ.get(IN_LAB) != "1":
        rerun_in_nat_lab("test_pipe_send_through_two_nats_over_a_punched_connection")
        return

    def check(cloud, started, folders):
        (a, a_proc), (_, b_proc) = started["nat-a"], started["nat-b"]
        # The cloud loses every answer: nat-b's punches meet a closed NAT and nat-a's wait for
        # the answer ends with its stage and code.
        cloud.set_signaling_relay(dropped=["connect-response"])
        lost = folders["nat-a"] / "lost.bin"
        lost.write_bytes(os.urandom(1024))
        last = send(a, lost, "nat-b:Inbox/")
        assert last["type"] == "error", last
        assert last["message"].endswith(
            "(stage=wait_for_answer, code=candidate_exchange_timeout)"), last
        cloud.set_signaling_relay(dropped=[])

        source = folders["nat-a"] / "big.bin"
        with open(source, "wb") as f:
            for _ in range(50):
                f.write(os.urandom(MIB))
        # QUIC in the sanitizer build on a busy machine: minutes, not seconds.
        last = send(a, source, "nat-b:Inbox/", timeout=600)
        assert last["type"] == "completed", (last, log_text(a_proc))
        assert b3sum(folders["nat-b"] / "big.bin") == b3sum(source)
        assert "Sent direct QUIC NAT traversal offer" in log_text(a_proc)
        assert "Sent NAT traversal answer before dialing" in log_text(b_proc)
        assert "Direct QUIC NAT traversal connected" in log_text(a_proc) + log_text(b_proc)
        offer = sent_by(cloud, endpoint_of(a), "connect-request")[-1]["nat"]
        reflexive = [c["multiaddr"] for c in offer["candidates"]
                     if c["kind"] == "server-reflexive"]
        assert any(m.startswith("/ip4/198.18.0.11/udp/") for m in reflexive), offer

    run_behind_nats(binary_dir, tmp_path, False, check)


def test_port_randomising_nats_fail_the_punch(binary_dir, tmp_path):
    if os.environ.get(IN_LAB) != "1":
        rerun_in_nat_lab("test_port_randomising_nats_fail_the_punch")
        return

    def check(cloud, started, folders):
        a, a_proc = started["nat-a"]
        source = folders["nat-a"] / "small.bin"
        source.write_bytes(os.urandom(1024))
        last = send(a, source, "nat-b:Inbox/")
        assert last["type"] == "error", last
        assert "code=quic_hole_punch_timeout)" in last["message"], (last, log_text(a_proc))

    run_behind_nats(binary_dir, tmp_path, True, check)
