"""The heartbeat answer's records with a real agent against the cloud stand-in: one malformed
sync pair makes the whole answer a failed heartbeat that changes nothing, while the next good
answer applies; a share list given as null leaves the configured shares alone and an empty one
removes them."""
import tomllib

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config

AGENT = "tarnbeck-agent"
FAST = {"TARNBECK_DAEMON_TIME_SCALE": "1000"}
HEARTBEAT = "/api/endpoints/heartbeat"


def config_shares(config):
    return tomllib.loads(config.read_text()).get("authorized_shares", [])


def answer(endpoint_id, **members):
    """A canned heartbeat answer; a member given as None is sent as JSON null."""
    data = {"status": "ok", "timestamp": "2024-01-01T00:00:00Z",
            "endpoint": {"id": endpoint_id, "name": "box", "type": "desktop",
                         "status": "online"}}
    data.update(members)
    return {"status": 200, "json": {"success": True, "data": data}}


def test_shared_records_malformed_pair_fails_the_heartbeat_and_share_lists_apply(
        programs, cloud, tmp_path):
    folder = tmp_path / "docs"
    folder.mkdir()
    programs.api_url = cloud.url
    config = write_paired_config(programs, cloud, name="box", shares=[("docs", str(folder))])
    agent = programs.start(AGENT, "dev", env=FAST)
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running line")
    share = wait_for(lambda: next((s for s in config_shares(config) if s.get("id")), None),
                     what="the share's cloud id")
    endpoint_id = tomllib.loads(config.read_text())["endpoint_id"]
    before = {s["id"] for s in config_shares(config) if s.get("id")}

    # The pair lacks "syncDelete"; the same answer's empty share list must not be applied.
    bad_pair = {"id": "pair-1", "direction": "push", "sourceShareId": share["id"],
                "targetShareId": "share-t", "targetEndpointId": "ep-t"}
    held = answer(endpoint_id, shares=[])
    held["hold"] = "clearing"
    cloud.script("POST", HEARTBEAT, [
        answer(endpoint_id, shares=None),
        answer(endpoint_id, shares=[], syncPairs=[bad_pair]),
        held,
    ])
    wait_for(lambda: "missing field `syncDelete`" in log_text(agent), timeout=60,
             what="the failed heartbeat")
    text = log_text(agent)
    failure = next(line for line in text.splitlines() if "missing field `syncDelete`" in line)
    assert "Failed to send heartbeat" in failure, failure
    # Neither the null share list nor the refused answer removed a configured share.
    after = {s["id"] for s in config_shares(config) if s.get("id")}
    assert before <= after, (before, after)

    cloud.release("clearing")
    wait_for(lambda: share["id"] not in {s.get("id") for s in config_shares(config)},
             timeout=60, what="the empty share list to be applied")
    assert agent.poll() is None, log_text(agent)
