"""A copy whose destination volume fills up while it runs, between two agents paired on the
stand-in: the copy fails with the full disk's reason, the receiver keeps nothing of it open or on
the volume, and once room is made the same copy goes through, neither agent restarted. A copy to
the volume full again is refused at once, with where and why.

The destination share is a small tmpfs, mounted in a private mount namespace of its own
("unshare -rm"); the test is skipped with the reason where none can be made."""
import errno
import os
import subprocess
from pathlib import Path

import pytest

from agent_helpers import (IN_PRIVATE_MOUNTS, b3sum, log_text, rerun_in_private_mounts,
                           start_paired_agents, stop_agents, wait_for)
from conftest import StandIn
from pipe_client import PipeClient, pipe_request, pipe_socket_path

MIB = 1024 * 1024
# The receiver asks for the file's size plus 256 MiB of headroom before it takes a file: the
# volume holds that for the file below with a little to spare, and no more. A streaming send
# writes its chunks in bulk requests of up to 56 MiB, each in one burst once its chunks are read:
# the file takes three of them, so the volume is filled after the first lands and before the
# rest come, however fast the build.
VOLUME_MIB = 420
FILE_MIB = 150


def open_files_below(folder):
    """The files below |folder| that any process of this namespace holds open."""
    held = []
    prefix = str(folder) + os.sep
    for fd_dir in Path("/proc").glob("[0-9]*/fd"):
        try:
            entries = list(fd_dir.iterdir())
        except OSError:
            continue
        for entry in entries:
            try:
                target = os.readlink(entry)
            except OSError:
                continue
            if target.startswith(prefix):
                held.append(target)
    return held


def allocated(path):
    try:
        return os.stat(path).st_blocks * 512
    except FileNotFoundError:
        return 0


def fill(folder):
    """Writes a file into |folder| until its volume is full; returns the file's path."""
    filler = folder / "filler.bin"
    block = b"\0" * MIB
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(block)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    # What a short last write left also goes.
    with open(filler, "ab", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
    return filler


def test_a_copy_that_fills_the_volume_goes_through_again_once_room_is_made(binary_dir, tmp_path):
    if not os.environ.get(IN_PRIVATE_MOUNTS):
        rerun_in_private_mounts(
            __file__, "test_a_copy_that_fills_the_volume_goes_through_again_once_room_is_made")
        return
    outbox, inbox = tmp_path / "box-a-Outbox", tmp_path / "box-b-Inbox"
    outbox.mkdir()
    inbox.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={VOLUME_MIB}m", "tmpfs",
                              str(inbox)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")
    try:
        with StandIn.start(tmp_path / "cloud") as cloud:
            started = start_paired_agents(
                binary_dir, tmp_path, cloud,
                [("box-a", "Outbox", outbox), ("box-b", "Inbox", inbox)],
                config_extra="[transfer]\nchunk_size = 1048576\n")
            try:
                sender_programs, sender = started["box-a"]
                _, receiver = started["box-b"]
                source = outbox / "big.bin"
                source.write_bytes(os.urandom(FILE_MIB * MIB))
                socket_path = pipe_socket_path(sender_programs.runtime_dir)

                # Slowed down, so the volume fills while most of the file is still to come.
                client = PipeClient(socket_path, timeout=300)
                client.send({"type": "transfer", "source_path": str(source),
                             "dest_uri": "box-b:Inbox/", "bwlimit": 8 * MIB})
                partial = wait_for(
                    lambda: next((p for p in inbox.glob(".*.big.bin.tmp")
                                  if allocated(p) >= 4 * MIB), None),
                    timeout=120, what="the receiver writing the first chunks")
                filler = fill(inbox)
                _, last = client.until_end()
                client.close()
                assert last["type"] != "completed", last
                assert "[disk_full]" in str(last), last

                # The failed receive holds nothing: no open file on the volume, no partial.
                wait_for(lambda: not open_files_below(inbox), timeout=60,
                         what="the receiver closing the failed receive's files")
                wait_for(lambda: not partial.exists(), timeout=60, what="the partial to go")
                assert sorted(p.name for p in inbox.iterdir()) == ["filler.bin"], \
                    (list(inbox.iterdir()), log_text(receiver))

                # Room made, the same copy again, both agents as they were.
                filler.unlink()
                _, last = pipe_request(socket_path, {"type": "transfer",
                                                     "source_path": str(source),
                                                     "dest_uri": "box-b:Inbox/"}, timeout=300)
                assert last["type"] == "completed", (last, log_text(receiver))
                assert b3sum(inbox / "big.bin") == b3sum(source)
                assert sorted(p.name for p in inbox.iterdir()) == ["big.bin"]
                assert sender.poll() is None and receiver.poll() is None

                # A small file to the volume, full again, from the command line: the receiver
                # refuses it before it takes it, and the text says where and that the receiver
                # keeps 256 MiB free beyond what it takes.
                fill(inbox)
                (outbox / "small.txt").write_text("fifteen bytes!\n")
                config = sender_programs.config_dir / ".config" / "tarnbeck" / "config.toml"
                config.write_text('user_token = "user-test"\n' + config.read_text())
                copied = sender_programs.run("tarnbeck", "cp", "box-a:Outbox/small.txt",
                                             "box-b:Inbox/", timeout=300)
                assert copied.returncode == 1, copied.stderr
                assert "Error: Transfer failed: [disk_full] insufficient disk space for " in \
                    copied.stderr, copied.stderr
                assert ("\nbox-b keeps 256 MiB of its disk free beyond what it receives, and "
                        "counts them in what it needs: make room on the disk of box-b:Inbox and "
                        "copy again.\n") in copied.stderr, copied.stderr
                assert not (inbox / "small.txt").exists()
            finally:
                stop_agents(started)
    finally:
        subprocess.run(["umount", str(inbox)], capture_output=True)
