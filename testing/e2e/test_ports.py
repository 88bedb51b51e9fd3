"""The ports the tests hand to programs (ports.py, the `free_port` fixture and the web port of
every `programs`): two copies of the suite never get the same port, a port something holds is
never handed out, and an agent a test starts without naming a web port serves on a port of its
own, never on the default 9090 that anything on the machine may hold."""
import socket
import subprocess
import sys
from pathlib import Path

import ports
from agent_helpers import RUNNING, log_text, wait_for, write_paired_config

HERE = Path(__file__).resolve().parent

# Another copy of the suite: leases ports, prints them, holds them until its input ends.
OTHER_COPY = """import sys
sys.path.insert(0, sys.argv[1])
import ports
leases = [ports.lease_ports(int(sys.argv[2])) for _ in range(int(sys.argv[3]))]
print(" ".join(str(p) for lease in leases for p in lease.ports), flush=True)
sys.stdin.read()
"""


def test_two_copies_of_the_suite_never_lease_the_same_port():
    # Each takes many ports so that random choices would meet often if nothing kept them apart.
    other = subprocess.Popen([sys.executable, "-c", OTHER_COPY, str(HERE), "3", "100"],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        mine = [ports.lease_ports(3) for _ in range(100)]
        theirs = {int(p) for p in other.stdout.readline().split()}
        assert len(theirs) == 300
        held = {p for lease in mine for p in lease.ports}
        assert len(held) == 300 and not held & theirs
        # A port the other copy holds is refused here.
        sample = sorted(theirs)[:20]
        assert all(ports._reserve(p) is None for p in sample)
        low = ports._ephemeral_start()
        assert all(ports._LOWEST <= p < low for p in held | theirs)
        for lease in mine:
            assert lease.ports == list(range(lease.port, lease.port + 3))
    finally:
        other.stdin.close()
        other.wait(timeout=30)
        other.stdout.close()
    # Released with the process: the ports can be reserved again (but for any that a copy of
    # the suite running beside this one took in the meantime).
    again = [ports._reserve(p) for p in sample]
    for s in again:
        if s is not None:
            s.close()
    assert sum(s is not None for s in again) >= len(sample) - 2


def test_a_port_something_holds_is_never_leased(monkeypatch):
    listening = socket.socket()
    bound = socket.socket(socket.AF_INET6) if socket.has_ipv6 else socket.socket()
    try:
        taken = []
        for s in (listening, bound):
            for _ in range(100):
                port = ports.lease_ports(1)
                port.release()
                try:
                    s.bind(("::" if s.family == socket.AF_INET6 else "127.0.0.1", port.port))
                    break
                except OSError:
                    continue
            taken.append(s.getsockname()[1])
        listening.listen(1)
        free = ports.lease_ports(1)
        free.release()
        # The choice falls on the held ports first, then on a free one (or, should a copy of the
        # suite running beside this one have leased that meanwhile, on any other).
        choices = iter([*taken, free.port])
        pick = ports.random.randrange
        monkeypatch.setattr(ports.random, "randrange",
                            lambda lo, hi: next(choices, None) or pick(lo, hi))
        lease = ports.lease_ports(1)
        assert lease.port not in taken
        assert next(choices, None) is None
        lease.release()
    finally:
        listening.close()
        bound.close()


def test_an_agent_started_without_a_web_port_serves_on_its_own(programs, cloud):
    # Something holds the default port (here this test, when nothing else already does).
    holder = socket.socket()
    try:
        try:
            holder.bind(("127.0.0.1", 9090))
            holder.listen(1)
        except OSError:
            pass
        programs.api_url = cloud.url
        write_paired_config(programs, cloud)
        agent = programs.start("tarnbeck-agent", "dev")
        wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
        listening = f"[WebServer] Listening on http://127.0.0.1:{programs.web_port}"
        wait_for(lambda: listening in log_text(agent), what="the web server")
        assert "WITHOUT the web UI" not in log_text(agent)
        assert programs.web_port != 9090
        # The command line of the same user finds that agent.
        status = programs.run("tarnbeck", "--json", "status")
        assert status.returncode == 0, status.stderr
    finally:
        holder.close()
