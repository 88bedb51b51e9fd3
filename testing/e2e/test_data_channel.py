"""The direct data channel as a running agent shows it. A real agent paired with the cloud
stand-in sizes its data-channel UDP socket at start-up and publishes the outcome in the pipe
status as "udpBufferOptimization"; the sizes are what the system's ceilings
(net.core.rmem_max / net.core.wmem_max) allow."""
import os
from pathlib import Path

import pytest

from agent_helpers import log_text, start_paired_agents, stop_agents
from conftest import StandIn
from pipe_client import pipe_request, pipe_socket_path

MIB = 1 << 20


@pytest.fixture(scope="module")
def agent(binary_dir, tmp_path_factory):
    """One agent with a share, running until the module's tests are done. No STUN server is
    configured (an empty TARNBECK_STUN_SERVERS), so nothing is asked of public servers."""
    root = tmp_path_factory.mktemp("dc")
    folder = root / "share"
    folder.mkdir()
    saved = os.environ.get("TARNBECK_STUN_SERVERS")
    os.environ["TARNBECK_STUN_SERVERS"] = ""
    try:
        with StandIn.start(root / "cloud") as cloud:
            started = start_paired_agents(binary_dir, root, cloud, [("dc-a", "Share", folder)])
            try:
                yield started["dc-a"]
            finally:
                stop_agents(started)
    finally:
        if saved is None:
            os.environ.pop("TARNBECK_STUN_SERVERS", None)
        else:
            os.environ["TARNBECK_STUN_SERVERS"] = saved


def ceiling(name):
    return int(Path(f"/proc/sys/net/core/{name}").read_text().strip())


# ---- UDP buffer sizing in the status

def test_status_publishes_udp_buffer_sizing(agent):
    programs, proc = agent
    _, answer = pipe_request(pipe_socket_path(programs.runtime_dir), {"type": "get_status"})
    assert answer["type"] == "status"
    status = answer["snapshot"]["udpBufferOptimization"]
    # The kept sizes, not the doubled figures the kernel reports.
    want_receive = min(16 * MIB, ceiling("rmem_max"))
    want_send = min(16 * MIB, ceiling("wmem_max"))
    ready = want_receive >= 2 * MIB and want_send >= 2 * MIB
    assert status == {"receiveBytes": want_receive, "sendBytes": want_send,
                      "targetBytes": 16 * MIB, "state": "ready" if ready else "limited"}
    log = log_text(proc)
    if ready:
        assert (f"[DataChannel] listener UDP buffers: recv={want_receive // 1024}KiB "
                f"send={want_send // 1024}KiB (requested 16MiB)") in log
    else:
        assert (f"[DataChannel] listener UDP buffers remain critically limited: "
                f"recv={want_receive // 1024}KiB send={want_send // 1024}KiB (wanted 16MiB); "
                f"transfers continue with reduced burst tolerance") in log
