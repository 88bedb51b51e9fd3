"""tarnbeck-agent's entry and a paired start: the build-id probe, command-line errors, the
single-instance pid file and the start-up sweep of stale partial files."""
import os
import re
import signal
import time

from agent_helpers import log_text, wait_for, write_paired_config

AGENT = "tarnbeck-agent"


def test_build_id_and_missing_subcommand(programs):
    probe = programs.run(AGENT, "--build-id")
    assert probe.returncode == 0, probe.stderr
    assert re.fullmatch(r"[0-9a-f]{12}\n", probe.stdout), probe.stdout
    # A subcommand next to --build-id is not run.
    assert programs.run(AGENT, "--build-id", "dev").stdout == probe.stdout

    bare = programs.run(AGENT)
    assert bare.returncode == 2
    assert "a subcommand is required" in bare.stderr
    assert "Usage:" in bare.stderr
    assert bare.stdout == ""

    wrong = programs.run(AGENT, "share-link", "upload", "--source", "/tmp")
    assert wrong.returncode == 2
    assert "presigned-url" in wrong.stderr


def test_second_agent_is_refused_through_the_pid_file(programs, cloud):
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud)
    first = programs.start(AGENT, "dev")
    wait_for(lambda: "PID file written" in log_text(first), what="the first agent's pid file")
    pid_file = config.parent / "tarnbeck.pid"
    assert pid_file.read_text() == str(first.pid)

    second = programs.run(AGENT, "dev", timeout=60)
    assert second.returncode == 1, second.stderr
    assert (f"Error: Another tarnbeck daemon is already running (PID {first.pid}). "
            "Use 'tarnbeck agent stop' first.") in second.stderr
    assert pid_file.read_text() == str(first.pid)

    # The first agent registered with the cloud and ends cleanly on SIGTERM, taking its pid
    # file with it.
    registered = [e for e in cloud.journal()
                  if e["path"] == "/api/endpoints/register-authenticated"]
    assert registered and registered[0]["headers"].get("x-endpoint-token") == "ept-test"
    os.killpg(first.pid, signal.SIGTERM)
    assert first.wait(timeout=30) == 0, log_text(first)
    assert not pid_file.exists()


def test_stale_partial_sweep_at_start(programs, cloud, tmp_path):
    programs.api_url = cloud.url
    share = tmp_path / "share"
    (share / "sub").mkdir(parents=True)
    # An interrupted receive's sidecar, as the receiver writes it, goes by its age; a user's
    # look-alike file of the same age stays; a fresh sidecar outlives the age sweep and is held
    # until the cloud's list of active transfers shows that no transfer will take it up.
    old = share / "sub" / ".t-1.report.pdf.progress"
    old.write_text('{"transfer_id":"t-1","file_name":"report.pdf","file_size":1,"chunk_size":1,'
                   '"total_chunks":1,"expected_checksum":"ab","received_chunks":[false]}')
    fresh = share / "sub" / ".t-2.notes.txt.progress"
    fresh.write_text('{"transfer_id":"t-2","file_name":"notes.txt","file_size":1,"chunk_size":1,'
                     '"total_chunks":1,"expected_checksum":"ab","received_chunks":[false]}')
    lookalike = share / "sub" / ".game.save.progress"
    keep = share / "sub" / "report.pdf"
    for f in (lookalike, keep):
        f.write_text("x")
    eight_days = time.time() - 8 * 86400
    for f in (old, lookalike, keep):
        os.utime(f, (eight_days, eight_days))
    write_paired_config(programs, cloud, shares=[("Docs", share)])

    agent = programs.start(AGENT, "dev")
    wait_for(lambda: "Startup sweep removed" in log_text(agent), what="the start-up sweep")
    text = log_text(agent)
    assert f"[Cleanup] Removed stale transfer partial {old} (age 8d)" in text
    # Swept: the configured share and the default share the start made before the sweep.
    assert "Startup sweep removed 1 stale transfer partial(s) across 2 share(s)" in text
    assert not old.exists()
    assert f"Removed stale transfer partial {fresh}" not in text
    # The stand-in lists no transfer t-2, so the held receive is released once that list is in.
    wait_for(lambda: f"[Cleanup] Removed interrupted receive {fresh} of transfer t-2"
             in log_text(agent), what="the held receive's release")
    assert not fresh.exists()
    assert keep.exists() and lookalike.exists()
