"""The command line's configuration, API schema discovery and schema-driven commands against the
cloud stand-in: `config`, `discovery`, dry runs and confirmations, sign-in refusals, and local
TarnSignet signing with a delegated automation token (the stand-in verifies every signature)."""
import datetime
import hashlib
import json
import os

import pytest

from epk_tokens import automation_token
from schema_fixtures import add_widgets

USER_TOKEN = "eyJ.session.token"


def config_path(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "config.toml"


def cache_path(programs):
    return programs.config_dir / ".config" / "tarnbeck" / "discovery-cache.json"


def sha256(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def api_requests(cloud, path_prefix):
    return [e for e in cloud.journal() if e["path"].startswith(path_prefix)]


def body_of(entry):
    return json.loads(entry["body"]) if entry.get("body") else None


@pytest.fixture
def signed_in(programs, cloud):
    """A signed-in user whose schema cache is filled from the stand-in, which offers the
    test's "widgets" resource."""
    add_widgets(cloud)
    programs.api_url = cloud.url
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(f'user_token = "{USER_TOKEN}"\n')
    refreshed = programs.run("tarnbeck", "discovery", "refresh")
    assert refreshed.returncode == 0, refreshed.stderr
    return programs


# ---- config -----------------------------------------------------------------------------------

def test_config_command_keeps_the_agents_file(programs):
    path = config_path(programs)
    result = programs.run("tarnbeck", "config", "path")
    assert result.returncode == 0
    assert result.stdout == f"{path}\n"

    path.parent.mkdir(parents=True, exist_ok=True)
    agent_file = ("# written by the agent\nendpoint_token = \"ep-secret\"\nweb_port = 9191\n\n"
                  "[transfer]\nmax_parallel = 4  # tuned\n\n[[authorized_shares]]\n"
                  "name = \"docs\"\n")
    path.write_text(agent_file)
    path.chmod(0o644)
    result = programs.run("tarnbeck", "config", "set", "api_url", "http://127.0.0.1:1")
    assert (result.returncode, result.stdout) == (0, "Set api_url = http://127.0.0.1:1\n")
    saved = path.read_text()
    assert saved.startswith(agent_file.split("\n\n")[0])
    for kept in ("[transfer]\nmax_parallel = 4  # tuned\n", "[[authorized_shares]]\n",
                 'api_url = "http://127.0.0.1:1"'):
        assert kept in saved
    assert os.stat(path).st_mode & 0o777 == 0o600

    for key, shown in (("user_token", "(hidden)"), ("endpoint_token", "(hidden)"),
                       ("user_id", "(not set)"), ("default_org_id", "(unknown key)")):
        result = programs.run("tarnbeck", "config", "get", key)
        assert (result.returncode, result.stdout) == (0, f"{shown}\n"), key

    before = sha256(path)
    refused = programs.run("tarnbeck", "config", "set", "user_id", "x")
    assert refused.returncode == 1
    assert refused.stderr == "Error: Unknown config key: user_id\n"
    assert sha256(path) == before

    # The automation token from standard input never stands in the arguments or the output.
    token = automation_token()
    result = programs.run("tarnbeck", "config", "set", "epk_grant_token", "-", input=token + "\n")
    assert (result.returncode, result.stdout) == (0, "Set epk_grant_token (hidden)\n")
    assert f'epk_grant_token = "{token}"' in path.read_text()
    shown = programs.run("tarnbeck", "config", "show")
    assert shown.returncode == 0
    assert token not in shown.stdout and "ep-secret" not in shown.stdout
    assert 'epk_grant_token = "(hidden)"' in shown.stdout


def test_a_file_that_is_not_toml_is_left_byte_identical(programs):
    path = config_path(programs)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"endpoint_token = \"x\"\nbroken = = 1\n")
    before = path.read_bytes()
    result = programs.run("tarnbeck", "config", "set", "api_url", "http://x")
    assert result.returncode == 1
    assert result.stderr == "Error: Failed to parse config.toml\n"
    assert programs.run("tarnbeck", "config", "unset-context").returncode == 0
    assert path.read_bytes() == before


# ---- discovery --------------------------------------------------------------------------------

def test_discovery_refresh_cache_age_and_stale_fallback(programs, cloud):
    add_widgets(cloud)
    programs.api_url = cloud.url
    result = programs.run("tarnbeck", "discovery", "refresh")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (f"Refreshing discovery schema from {cloud.url}...\n"
                             "Done. 5 resources loaded.\n")
    text = cache_path(programs).read_text()
    assert text.startswith('{\n  "fetchedAt": "')
    assert [line.split(":")[0].strip() for line in text.split("\n")[1:4]] == [
        '"fetchedAt"', '"apiUrl"', '"schema"']
    assert not text.endswith("\n")

    help_text = programs.run("tarnbeck", "-h").stdout
    listing = help_text.split("\nCommands:\n")[1]
    assert listing.index("\n  completions ") < listing.index("\n  transfers ") < \
        listing.index("\n  widgets ") < listing.index("\n  help ")

    def discovery_fetches():
        return len(api_requests(cloud, "/api/discovery"))

    # Fresh: no request. 3601 s old: fetched again.
    fetched = discovery_fetches()
    assert programs.run("tarnbeck", "version").returncode == 0
    assert discovery_fetches() == fetched
    cache = json.loads(cache_path(programs).read_text())
    old = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=3601)
    cache["fetchedAt"] = old.isoformat()
    cache_path(programs).write_text(json.dumps(cache, indent=2))
    assert programs.run("tarnbeck", "version").returncode == 0
    assert discovery_fetches() == fetched + 1

    # The stand-in gone: the stale cache still serves, and start-up says nothing about the failed
    # refresh, not even with -v.
    cache = json.loads(cache_path(programs).read_text())
    cache["fetchedAt"] = old.isoformat()
    cache_path(programs).write_text(json.dumps(cache, indent=2))
    cloud.stop()
    result = programs.run("tarnbeck", "widgets", "--help")
    assert result.returncode == 0, result.stderr
    assert "List widgets" in result.stdout
    assert result.stderr == ""
    result = programs.run("tarnbeck", "-v", "version")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""

    shown = programs.run("tarnbeck", "discovery", "show")
    assert shown.returncode == 0
    assert json.loads(shown.stdout)["resources"]["widgets"]["description"] == \
        "Widgets of the account"


def test_startup_says_nothing_when_the_discovery_cache_cannot_be_saved(programs, cloud):
    add_widgets(cloud)
    programs.api_url = cloud.url
    cache_path(programs).mkdir(parents=True)  # a folder where the cache file goes
    result = programs.run("tarnbeck", "-v", "version")
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    result = programs.run("tarnbeck", "widgets", "--help")
    assert result.returncode == 0, result.stderr
    assert "List widgets" in result.stdout  # the fetched schema serves all the same
    assert result.stderr == ""
    assert cache_path(programs).is_dir()


def test_without_schema_api_commands_fail_but_built_ins_run(programs, free_port):
    programs.api_url = f"http://127.0.0.1:{free_port()}"
    result = programs.run("tarnbeck", "widgets", "list")
    assert result.returncode == 1
    assert result.stderr.startswith("Error: Discovery schema unavailable.")
    assert programs.run("tarnbeck", "config", "path").returncode == 0


# ---- Schema-driven commands -------------------------------------------------------------------

def test_dry_run_and_confirmation(signed_in, cloud):
    programs = signed_in
    result = programs.run("tarnbeck", "--dry-run", "widgets", "delete", "42")
    assert result.returncode == 0, result.stderr
    assert result.stderr == f"DRY RUN: DELETE {cloud.url}/api/widgets/42\n"
    assert api_requests(cloud, "/api/widgets") == []

    declined = programs.run("tarnbeck", "widgets", "delete", "42", input="yes\n")
    assert (declined.returncode, declined.stdout) == (0, "Cancelled.\n")
    assert declined.stderr == "Are you sure? (y/N) "
    assert api_requests(cloud, "/api/widgets") == []

    accepted = programs.run("tarnbeck", "--json", "widgets", "delete", "42", input="y\n")
    assert accepted.returncode == 0, accepted.stderr
    sent = api_requests(cloud, "/api/widgets")
    assert [(e["method"], e["path"]) for e in sent] == [("DELETE", "/api/widgets/42")]
    assert sent[0]["headers"]["authorization"] == f"Bearer {USER_TOKEN}"
    assert json.loads(accepted.stdout)["method"] == "DELETE"


def test_values_cannot_change_the_request_shape(signed_in, cloud):
    programs = signed_in
    assert programs.run("tarnbeck", "widgets", "get", "a/../b?x=1").returncode == 0
    assert programs.run("tarnbeck", "widgets", "list", "--q", "a&b c", "--limit", "5").returncode \
        == 0
    assert programs.run("tarnbeck", "widgets", "create", "-n", "w", "--size", "12",
                        "--meta", '{"k":[1]}', "--pinned", "--secret", "s3cret").returncode == 0
    sent = api_requests(cloud, "/api/widgets")
    assert sent[0]["path"] == "/api/widgets/a%2F..%2Fb%3Fx%3D1"
    assert sent[1]["path"] == "/api/widgets?limit=5&q=a%26b%20c"
    assert body_of(sent[2]) == {"meta": {"k": [1]}, "name": "w", "pinned": True, "secret": "s3cret",
                                "size": 12}
    dry = programs.run("tarnbeck", "--dry-run", "widgets", "parts", "w/1", "list")
    assert dry.stderr == f"DRY RUN: GET {cloud.url}/api/widgets/w%2F1/parts\n"


@pytest.mark.parametrize("step, message, code", [
    ({"status": 401, "json": {"success": False, "error": "expired", "hint": "x"}},
     "Error: Not signed in (or session expired). Run `tarnbeck login`.\n", 2),
    ({"status": 403, "json": {"success": False, "error": "user needed",
                              "code": "USER_CREDENTIAL_REQUIRED"}},
     "Error: API error (403): user needed — run `tarnbeck login`\n", 2),
    ({"status": 500, "json": {}}, "Error: API error (500): Unknown error\n", 1),
])
def test_refusals(signed_in, cloud, step, message, code):
    cloud.script("GET", "/api/widgets", [step])
    result = signed_in.run("tarnbeck", "widgets", "list")
    assert (result.returncode, result.stderr) == (code, message)
    assert len(api_requests(cloud, "/api/widgets")) == 1


def task_refusal(target_endpoint):
    challenge = {"version": 1, "orgId": "org-1", "kind": "transfer", "taskId": "t-9",
                 "revision": 3, "scope": {"sourceEndpointId": "ep-a",
                                          "targetEndpointId": target_endpoint,
                                          "sourceShareId": "sh-1"},
                 "extra": "dropped"}
    return {"status": 403, "json": {"success": False, "error": "sign it",
                                    "code": "EPK_TASK_AUTH_REQUIRED", "epkTask": challenge}}


TRANSFER = ["transfers", "create", "--sourceEndpointId", "ep-a", "--targetEndpointId", "ep-b",
            "--sourceShareId", "sh-1"]


def test_task_signing_resends_once_with_a_verified_signature(signed_in, cloud):
    cloud.script("POST", "/api/transfers/dispatch", [task_refusal("ep-b")])
    result = signed_in.run("tarnbeck", "--json", *TRANSFER,
                           env={"TARNBECK_EPK_GRANT_TOKEN": automation_token()})
    assert result.returncode == 0, result.stderr
    sent = api_requests(cloud, "/api/transfers/dispatch")
    assert len(sent) == 2
    assert "epkTaskAuth" not in body_of(sent[0])
    auth = body_of(sent[1])["epkTaskAuth"]
    assert sorted(auth) == ["grant", "kind", "orgId", "revision", "scope", "signature",
                            "taskId", "version"]
    assert json.loads(result.stdout)["verified"] is True


def test_task_challenge_for_another_endpoint_is_not_signed(signed_in, cloud):
    cloud.script("POST", "/api/transfers/dispatch", [task_refusal("ep-elsewhere")])
    result = signed_in.run("tarnbeck", *TRANSFER,
                           env={"TARNBECK_EPK_GRANT_TOKEN": automation_token()})
    assert result.returncode == 1
    assert "ep-elsewhere" in result.stderr and "Refusing to sign" in result.stderr
    assert len(api_requests(cloud, "/api/transfers/dispatch")) == 1


def test_signing_demand_without_a_token(signed_in, cloud):
    cloud.script("POST", "/api/transfers/dispatch", [task_refusal("ep-b")])
    result = signed_in.run("tarnbeck", *TRANSFER)
    assert result.returncode == 1
    assert result.stderr.startswith(
        "Error: This organization has TarnSignet enabled, so this command must be signed "
        "locally.\n  No delegated automation token is configured")
    assert len(api_requests(cloud, "/api/transfers/dispatch")) == 1


def test_locked_endpoint_request_is_signed_and_verified(signed_in, cloud):
    cloud.script("POST", "/api/endpoints/ep-7/request", [
        {"status": 403, "json": {"success": False, "error": "locked",
                                 "code": "ENDPOINT_LOCK_REQUIRED"}}])
    token = automation_token()
    config_path(signed_in).write_text(
        f'user_token = "{USER_TOKEN}"\nepk_grant_token = "{token}"\n')
    result = signed_in.run("tarnbeck", "--json", "transfers", "relay", "ep-7", "--protocol",
                           "/tarnbeck/browse/1.0.0", "--request",
                           '{"action":"list","shareId":"s","path":"ü/x"}')
    assert result.returncode == 0, result.stderr
    sent = api_requests(cloud, "/api/endpoints/ep-7/request")
    assert len(sent) == 2
    assert sorted(body_of(sent[0])) == ["protocol", "request"]
    assert sorted(body_of(sent[1])["epkAuth"]) == ["grant", "nonce", "signature", "ts"]
    assert json.loads(result.stdout)["verified"] is True
    assert token not in result.stdout + result.stderr


def test_epk_sign_request_prints_a_signature_the_verifier_accepts(programs):
    from testing.cloud.api_commands import REQUEST_LABEL, canonical_json, _verify
    token = automation_token()
    request = {"op": "remove", "path": "a/b"}
    result = programs.run("tarnbeck", "epk", "sign-request", "--endpoint", "ep-1", "--protocol",
                          "/tarnbeck/fileops/1.0.0", "--request", json.dumps(request),
                          env={"TARNBECK_EPK_GRANT_TOKEN": token})
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith('{"grant":') and result.stdout.endswith("}\n")
    auth = json.loads(result.stdout)
    payload = "\n".join([REQUEST_LABEL, "ep-1", "/tarnbeck/fileops/1.0.0",
                         canonical_json(request), str(auth["ts"]), auth["nonce"]])
    assert _verify(auth["grant"], payload, auth["signature"])

    bad = programs.run("tarnbeck", "epk", "sign-task", "--challenge", "{")
    assert bad.returncode == 1
    assert bad.stderr.startswith("Error: --challenge must be valid JSON: ")


def test_refresh_renews_the_completion_cache_only_when_signed_in(programs, cloud):
    programs.api_url = cloud.url
    completion = programs.config_dir / ".config" / "tarnbeck" / "completion-cache.json"
    assert programs.run("tarnbeck", "discovery", "refresh").returncode == 0
    assert not completion.exists()
    assert api_requests(cloud, "/api/endpoints") == []

    config_path(programs).write_text(f'user_token = "{USER_TOKEN}"\n')
    cloud.script("GET", "/api/endpoints", [{"status": 200, "json": {
        "success": True, "data": [{"id": "ep-1", "name": "box"}, {"id": "ep-2", "name": "nas"},
                                  {"id": "ep-3"}]}}])
    cloud.script("GET", "/api/shares", [{"status": 200, "json": {
        "success": True, "data": [{"name": "docs", "endpointId": "ep-1"},
                                  {"name": "media", "endpointId": "ep-2"},
                                  {"name": "pics", "endpointId": "ep-1"}]}}])
    result = programs.run("tarnbeck", "discovery", "refresh")
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("Done. 4 resources loaded.\n")
    assert json.loads(completion.read_text()) == [
        {"name": "box", "shares": ["docs", "pics"]}, {"name": "nas", "shares": ["media"]}]

    # An endpoints answer without a data array: both lists are still asked for, and the file
    # stays as it was.
    before = completion.read_text()
    shares_asked = len(api_requests(cloud, "/api/shares"))
    cloud.script("GET", "/api/endpoints", [{"status": 200, "json": {"success": True}}])
    result = programs.run("tarnbeck", "discovery", "refresh")
    assert result.returncode == 0, result.stderr
    assert len(api_requests(cloud, "/api/shares")) == shares_asked + 1
    assert completion.read_text() == before
