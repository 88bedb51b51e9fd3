"""A copy whose sender gives up part-way for a reason of its own (its source file cut short while
it is read), between two agents paired on the stand-in: the sender tells the receiver, which lets
go of the transfer's files at once (no descriptor under the destination, no partial left), so the
destination volume unmounts, and the same copy goes through once the source is whole again. Once
over the peer connection's bulk stream (agents on loopback), once over the TCP data channel (the
two agents on one private LAN).

The destination share is a small tmpfs, mounted in a private mount namespace of its own
("unshare -rm"; with the LAN, "unshare --net --mount" as root); the test is skipped with the
reason where none can be made."""
import os
import shutil
import subprocess
import sys

import pytest

from agent_helpers import (IN_PRIVATE_MOUNTS, PYTEST, b3sum, end_as_inner_run_did, log_text,
                           rerun_in_private_mounts, start_paired_agents, stop_agents, wait_for)
from conftest import StandIn
from pipe_client import PipeClient, pipe_request, pipe_socket_path
from test_data_channel import make_private_lan, stun_servers
from test_receive_disk_full import allocated, open_files_below

MIB = 1024 * 1024
# Past what the sender reads ahead (its in-flight budget is held to 64 MiB below), so the cut
# comes while most of the file is still to be read.
FILE_MIB = 192
VOLUME = "size=1g"
IN_LAN = "TARNBECK_E2E_SENDER_GIVES_UP_LAN"


def mount_volume(folder):
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", VOLUME, "tmpfs", str(folder)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {mounted.stderr.strip()}")


def cut_short_during_a_copy(binary_dir, tmp_path, over_lan):
    outbox, inbox = tmp_path / "box-a-Outbox", tmp_path / "box-b-Inbox"
    outbox.mkdir()
    inbox.mkdir()
    mount_volume(inbox)
    mounted = True
    try:
        with StandIn.start(tmp_path / "cloud") as cloud:
            started = start_paired_agents(
                binary_dir, tmp_path, cloud,
                [("box-a", "Outbox", outbox, {"TARNBECK_R2_INFLIGHT_BUDGET_MB": "64"}),
                 ("box-b", "Inbox", inbox)],
                config_extra="[transfer]\nchunk_size = 1048576\n")
            try:
                sender_programs, sender = started["box-a"]
                _, receiver = started["box-b"]
                source = outbox / "big.bin"
                content = os.urandom(FILE_MIB * MIB)
                source.write_bytes(content)
                socket_path = pipe_socket_path(sender_programs.runtime_dir)

                # Slowed down, so the source is cut short while most of it is still to be read.
                client = PipeClient(socket_path, timeout=300)
                client.send({"type": "transfer", "source_path": str(source),
                             "dest_uri": "box-b:Inbox/", "bwlimit": 2 * MIB})
                wait_for(lambda: next((p for p in inbox.glob(".*.big.bin.tmp")
                                       if allocated(p) >= 4 * MIB), None),
                         timeout=120, what="the receiver writing the first chunks")
                os.truncate(source, MIB)
                _, last = client.until_end()
                client.close()
                assert last["type"] != "completed", (last, log_text(sender))
                if over_lan:
                    assert "[P2pBackend] Same-LAN: using single TCP data channel" in \
                        log_text(sender), log_text(sender)

                # The sender has failed and said so: the receiver holds nothing of the transfer,
                # on disk or open, and the volume can go. It let go because it was told, not
                # because the transfer went quiet.
                wait_for(lambda: not open_files_below(inbox), timeout=60,
                         what="the receiver closing the abandoned receive's files")
                wait_for(lambda: not list(inbox.iterdir()), timeout=60,
                         what="the partial and its progress file to go")
                # The copy failed with the sender's own reason.
                assert "changed during transfer" in str(last), last
                receiver_log = log_text(receiver)
                assert "[Receiver] Cancel request for transfer" in receiver_log, receiver_log
                assert "quiet for over" not in receiver_log, receiver_log
                assert sender.poll() is None and receiver.poll() is None
                done = subprocess.run(["umount", str(inbox)], capture_output=True, text=True)
                assert done.returncode == 0, (done.stderr, log_text(receiver))
                mounted = False
                mount_volume(inbox)
                mounted = True

                # The source whole again, the same copy goes through, both agents as they were.
                source.write_bytes(content)
                _, last = pipe_request(socket_path, {"type": "transfer",
                                                     "source_path": str(source),
                                                     "dest_uri": "box-b:Inbox/"}, timeout=300)
                assert last["type"] == "completed", (last, log_text(receiver))
                assert b3sum(inbox / "big.bin") == b3sum(source)
                assert sender.poll() is None and receiver.poll() is None
            finally:
                stop_agents(started)
    finally:
        if mounted:
            subprocess.run(["umount", str(inbox)], capture_output=True)


def test_a_copy_whose_source_is_cut_short_leaves_nothing_open_on_the_receiver(binary_dir,
                                                                                tmp_path):
    if not os.environ.get(IN_PRIVATE_MOUNTS):
        rerun_in_private_mounts(
            __file__, "test_a_copy_whose_source_is_cut_short_leaves_nothing_open_on_the_receiver")
        return
    cut_short_during_a_copy(binary_dir, tmp_path, over_lan=False)


def test_a_data_channel_copy_whose_source_is_cut_short_leaves_nothing_open(binary_dir,
                                                                           tmp_path):
    name = "test_a_data_channel_copy_whose_source_is_cut_short_leaves_nothing_open"
    if os.environ.get(IN_LAN) != "1":
        if os.geteuid() != 0:
            pytest.skip("making a network and mount namespace needs root")
        for tool in ("unshare", "ip", "mount"):
            if shutil.which(tool) is None:
                pytest.skip(f"{tool} is not installed")
        env = dict(os.environ, **{IN_LAN: "1"})
        done = subprocess.run(["unshare", "--net", "--mount", *PYTEST,
                               "-q", "-rs", "-p", "no:cacheprovider", f"{__file__}::{name}"],
                              env=env, capture_output=True, text=True, timeout=540,
                              cwd=os.path.dirname(__file__))
        end_as_inner_run_did(done)
        return
    make_private_lan()
    with stun_servers(""):
        cut_short_during_a_copy(binary_dir, tmp_path, over_lan=True)
