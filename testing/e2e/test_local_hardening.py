"""Local hardening of the agent, driven through real agent processes and the cloud stand-in."""
import tomllib

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config

AGENT = "tarnbeck-agent"


# ---------------------------------------------------------------- share folders that are missing
# A share on a disk that is not mounted: its folder (the mount point) is gone. The agent must
# not make a folder in its place, must keep the share configured, and must serve it again once
# the folder is back.

SHARE_FOLDERS_FAST = {"TARNBECK_DAEMON_TIME_SCALE": "1000"}


def test_missing_share_folder_is_skipped_kept_and_served_once_back(programs, cloud, tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    media = tmp_path / "media"
    media.mkdir()
    mount_point = media / "usb"
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box",
                                 shares=[("Docs", docs), ("Disk", mount_point)])
    agent = programs.start(AGENT, "dev", env=SHARE_FOLDERS_FAST)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")

    text = log_text(agent)
    assert f"[Shares] Skipping share 'Disk': folder {mount_point} is unavailable" in text
    assert "[Shares] Registered: Docs -> " in text
    assert "[Shares] Registered: Disk -> " not in text
    assert not mount_point.exists()
    saved = {s["name"]: s for s in tomllib.loads(config.read_text())["authorized_shares"]}
    assert saved["Disk"]["local_path"] == str(mount_point)
    assert saved["Disk"]["id"], "the share was created in the cloud and keeps its id"

    # Heartbeats keep going without serving it or making the folder.
    beats = cloud_heartbeats(cloud)
    wait_for(lambda: cloud_heartbeats(cloud) >= beats + 2, what="more heartbeats")
    assert not mount_point.exists()
    assert "Adding share: Disk" not in log_text(agent)

    mount_point.mkdir()
    wait_for(lambda: f"[MemorySync] Adding share: Disk ({saved['Disk']['id']})" in log_text(agent),
             what="the share served once its folder is back")
    assert agent.poll() is None


def cloud_heartbeats(cloud):
    return sum(1 for e in cloud.journal() if e["path"] == "/api/endpoints/heartbeat")


# ---------------------------------------------------------------- post-update notice
# The start of a new build records which build it replaced; the status then offers the notice.

def test_a_new_build_records_the_update_notice_once(programs, cloud):
    import json
    build = programs.run(AGENT, "--build-id").stdout.strip()
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box")
    notice = config.parent / "update-notice.json"
    notice.write_text('{"lastBuild": "0123456789ab"}')
    agent = programs.start(AGENT, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
    recorded = json.loads(notice.read_text())
    assert recorded["lastBuild"] == build
    assert recorded["notice"]["fromBuild"] == "0123456789ab"
    assert recorded["notice"]["toBuild"] == build
    assert recorded["notice"]["appliedAt"].endswith("Z")
