"""Local hardening of the agent's web API and of what the owner's browser gives other local
servers, driven as real processes against the cloud stand-in."""
import json
import os
import re
import shutil
import stat
import subprocess
import tomllib
from pathlib import Path

import pytest

from agent_helpers import (RUNNING, log_text, start_paired_agents, stop_agents, wait_for,
                           write_paired_config)
from conftest import Programs, StandIn
from pipe_client import PipeClient, pipe_request, pipe_socket_path
from test_local_hardening import CFG_AGENT, cfg_home_config


# Browser and web API
# ---------------------------------------------------------------------------------------------
# The local web API as a browser and other local programs reach it: a page on another local
# port, the folders a share may be and the folder picker may show, the sign-in's return
# address, and the server's connection limits.
# ---------------------------------------------------------------------------------------------

def web_signed_in_agent(programs, cloud, free_port, env=None):
    """A paired agent serving the test interface on a free port, with a planted browser session:
    (port, agent, config path, session id, endpoint token)."""
    from test_web_handlers import install_interface
    from test_web_server import plant_session, start_agent
    port = free_port()
    install_interface(programs)
    agent, config = start_agent(programs, cloud, port, env=env)
    sid, token = plant_session(config)
    return port, agent, config, sid, token


class WebHostilePage:
    """Serves one page on its own loopback port; its script runs |script| (an async function
    body) and leaves the returned value's JSON text in window.result."""

    def __init__(self, script):
        import http.server
        import threading
        page = ("<!DOCTYPE html><title>hostile</title><script>"
                f"window.result = (async () => {{ {script} }})().then(v => JSON.stringify(v));"
                "</script>").encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def web_created_folders(cloud):
    """The folders of the shares created in the cloud so far (the agent's default share among
    them)."""
    return [json.loads(e["body"])["localPath"] for e in cloud.journal()
            if e["method"] == "POST" and e["path"] == "/api/shares"]


def test_web_a_page_on_another_local_port_reads_and_changes_nothing(programs, cloud, free_port,
                                                                    tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    from test_web_handlers import Page
    port, agent, config, sid, token = web_signed_in_agent(programs, cloud, free_port)
    victim = tmp_path / "victim-folder"
    victim.mkdir()
    base = f"http://127.0.0.1:{port}"
    # The browser holds the agent's session cookie; this page is another origin of the same
    # site (127.0.0.1, another port), so the cookie goes with every request it makes.
    hostile = WebHostilePage(f"""
        const base = {json.dumps(base)};
        const out = {{}};
        const read = async (name, path) => {{
          try {{
            const r = await fetch(base + path, {{credentials: 'include'}});
            out[name] = await r.text();
          }} catch (e) {{ out[name] = 'blocked'; }}
        }};
        await read('token', '/api/auth/token');
        await read('me', '/api/auth/me');
        try {{
          const r = await fetch(base + '/api/shares', {{method: 'POST', credentials: 'include',
            headers: {{'Content-Type': 'application/json'}},
            body: JSON.stringify({{name: 'Victim', path: {json.dumps(str(victim))}}})}});
          out.share = 'answered ' + r.status;
        }} catch (e) {{ out.share = 'blocked'; }}
        // A simple request needs no preflight: the browser sends it whatever the answer.
        await fetch(base + '/api/auth/unpair', {{method: 'POST', credentials: 'include',
                                                 mode: 'no-cors'}}).catch(() => null);
        await fetch(base + '/api/onboarding/skip', {{method: 'POST', credentials: 'include',
                                                     mode: 'no-cors'}}).catch(() => null);
        return out;""")
    try:
        async def drive():
            async with Browser(tmp_path / "profile") as browser:
                page = Page(browser, port)
                await page.open(sid)
                mine = await page.api("GET", "/api/auth/me")
                assert mine["status"] == 200, mine  # the session works on the agent's own page
                await browser.navigate(f"http://127.0.0.1:{hostile.port}/")
                await browser.wait_until("document.title === 'hostile' && !!window.result",
                                         what="the hostile page")
                got = json.loads(await browser.evaluate("window.result"))
                assert got == {"token": "blocked", "me": "blocked", "share": "blocked"}, got
                # Back on the agent's own page: still paired and signed in, and even this page
                # never sees the endpoint token.
                await page.open(sid)
                own = await page.api("GET", "/api/auth/token")
                assert own["status"] == 200 and token not in own["text"], own
                assert own["json"]["success"] is True and list(own["json"]["data"]) == ["api_url"]
                shares = await page.api("GET", "/api/shares")
                assert str(victim) not in [s["local_path"] for s in shares["json"]["data"]]

        asyncio.run(drive())
    finally:
        hostile.close()
    assert "[UNPAIR-TRACE]" not in log_text(agent)
    assert "Refused a POST \"/api/auth/unpair\"" in log_text(agent)
    assert token in config.read_text()
    assert web_created_folders(cloud) == [str(programs.home / "Public" / "TarnBeck")]
    assert token not in log_text(agent)


def test_web_shares_and_the_folder_picker_keep_to_shareable_folders(programs, cloud, free_port,
                                                                   tmp_path):
    from devtools import require_chromium
    require_chromium()
    from test_web_handlers import run_in_browser
    (programs.config_dir / "bin").mkdir(parents=True, exist_ok=True)  # the program slots
    (programs.config_dir / "docs").mkdir(parents=True, exist_ok=True)
    port, agent, config, sid, _ = web_signed_in_agent(programs, cloud, free_port)
    config_dir = config.parent.resolve()
    holder = programs.config_dir.resolve()
    refused = [
        ("/", "Share path / is the whole file system"),
        ("/etc", "Share path /etc is a system folder"),
        ("/proc/self/..", "Share path /proc is a system folder"),
        (str(config_dir), f"Share path {config_dir} is one of the agent's own folders"),
        (str(config_dir / "ui"), f"Share path {config_dir / 'ui'} is one of the agent's own folders"),
        (str(holder / "bin"), f"Share path {holder / 'bin'} is one of the agent's own folders"),
        (str(holder), f"Share path {holder} contains the agent's configuration directory"),
        (str(holder / "docs" / ".."),
         f"Share path {holder} contains the agent's configuration directory"),
    ]

    async def scenario(page):
        for path, error in refused:
            got = await page.api("POST", "/api/shares", {"name": "Mine", "path": path})
            assert got["json"] == {"success": False, "error": error}, (path, got)
        denied = {"success": False, "error": "Access denied"}
        for path in ("/etc", "/etc/ssl", "/run", "/root", str(config_dir), str(holder / "bin")):
            got = await page.api("GET", f"/api/filesystem/browse?path={path}")
            assert got["json"] == denied, (path, got)
        top = await page.api("GET", "/api/filesystem/browse?path=/")
        names = {e["name"] for e in top["json"]["data"]}
        assert names & {"etc", "proc", "sys", "dev", "boot", "run", "root"} == set(), names
        assert "usr" in names, names
        inside = await page.api("GET", f"/api/filesystem/browse?path={holder}")
        names = [e["name"] for e in inside["json"]["data"]]
        assert "docs" in names and "bin" not in names, names

    run_in_browser(tmp_path, port, sid, scenario)
    assert web_created_folders(cloud) == [str(programs.home / "Public" / "TarnBeck")]


def test_web_config_shares_the_rule_refuses_are_neither_created_nor_served(programs, cloud,
                                                                          tmp_path):
    programs.api_url = cloud.url
    docs = tmp_path / "docs"
    docs.mkdir()
    everything = programs.config_dir  # holds the configuration and the program slots
    write_paired_config(programs, cloud, name="rule-box",
                        shares=[("Everything", everything), ("Docs", docs)])
    agent = programs.start(CFG_AGENT, "dev")
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running daemon")
    wait_for(lambda: "[Shares] Sync complete" in log_text(agent), what="the share sync")
    created = web_created_folders(cloud)
    assert str(docs) in created and str(everything) not in created, created
    text = log_text(agent)
    assert (f"Not creating 'Everything': Share path {everything.resolve()} contains the agent's "
            "configuration directory") in text
    assert "Registered: Everything" not in text


def web_global_address():
    """An address of one of this machine's interfaces that is not loopback, or None."""
    import socket
    listed = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"],
                            capture_output=True, text=True)
    for line in listed.stdout.splitlines():
        found = re.search(r"inet (\d+\.\d+\.\d+\.\d+)/", line)
        if found:
            return found.group(1)
    return None


def web_host_cases(port):
    """(Host, admitted) for an agent listening on every address, asked from this machine: a name
    some site points at the machine is refused, and so is its name under ".local" (any host of
    the network can answer for it) when no setting names it; the machine's own names and
    addresses and a configured host pass."""
    import socket
    name = socket.gethostname()
    cases = [("evil.example", False), (f"evil.example:{port}", False),
             (f"{name}.evil.example", False), (f"127.0.0.1:{port}", True), ("localhost", True),
             (f"{name}:{port}", True), (name.split(".")[0].upper() + ".local", False),
             ("vm.fritz.box", False), (f"nas.home.arpa:{port}", False),
             (f"proxy.example:{port}", True)]
    address = web_global_address()
    if address is not None:
        cases += [(f"{address}:{port}", True), (f"{address}.evil.example", False)]
    return cases


def test_web_a_name_pointed_at_a_network_bind_reads_and_starts_nothing(programs, cloud,
                                                                       free_port):
    # DNS rebinding: a page on a name that resolves to the machine sends its requests with that
    # name in Host. On a bind to every address the agent answers only its own names.
    from test_web_server import BAD_HOST, request, start_agent
    port = free_port()
    agent, _ = start_agent(programs, cloud, port,
                           env={"TARNBECK_WEB_BIND": "0.0.0.0",
                                "TARNBECK_WEB_ALLOWED_HOSTS": "proxy.example"})
    for host, admitted in web_host_cases(port):
        for method, path in (("GET", "/api/status"), ("GET", "/api/device-info"),
                             ("POST", "/api/auth/device-code"),
                             ("GET", "/api/auth/oauth/start")):
            status, _, raw = request(port, method, path, {"Host": host})
            if admitted:
                assert status != 403, (host, path, raw)
            else:
                assert (status, json.loads(raw)) == (403, BAD_HOST), (host, path, raw)
    assert "non-local Host \"evil.example\"" in log_text(agent)
    # No refused sign-in reached the cloud, and the admitted ones come back to the agent's own
    # address whatever the Host said.
    starts = [e for e in cloud.journal() if e["path"] == "/api/auth/device-code"]
    assert len(starts) == sum(1 for _, admitted in web_host_cases(port) if admitted)
    status, got, _ = request(port, "GET", "/api/auth/oauth/start",
                             {"Host": "localhost", "X-Forwarded-Proto": "https"})
    assert status == 302
    query = dict(p.split("=", 1) for p in got["Location"].split("?", 1)[1].split("&"))
    assert query["redirect_uri"] == (f"http%3A%2F%2F127.0.0.1%3A{port}"
                                     "%2Fapi%2Fauth%2Foauth%2Fcallback"), query


def test_web_a_name_pointed_at_the_setup_server_on_a_network_bind_gets_nothing(programs, cloud,
                                                                               free_port):
    from test_agent_first_pair import AGENT, agent_env, call
    from test_web_server import BAD_HOST
    programs.api_url = cloud.url
    port = free_port()
    agent = programs.start(AGENT, "dev", env=agent_env(
        port, TARNBECK_WEB_BIND="0.0.0.0", TARNBECK_WEB_ALLOWED_HOSTS="proxy.example"))
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    for host, admitted in web_host_cases(port):
        for method, path in (("GET", "/api/status"), ("POST", "/api/auth/device-code")):
            status, _, body = call(port, method, path, headers={"Host": host})
            if admitted:
                assert body != BAD_HOST, (host, path, body)
            else:
                assert (status, body) == (403, BAD_HOST), (host, path, body)


IN_HOST_NETNS = "TARNBECK_WEB_HOST_TABLE_NETNS"


def test_web_a_network_bind_admits_other_machines_under_any_name_and_guards_this_one(
        programs, cloud, free_port):
    # A NAS is reached under whatever name the network gives it. Other machines' sessions need
    # their secret, so their Host is not looked at; a browser on this machine keeps the guard.
    import socket
    import sys
    if os.environ.get(IN_HOST_NETNS) != "1":
        from agent_helpers import rerun_in_new_netns
        rerun_in_new_netns(__file__, "test_web_a_network_bind_admits_other_machines_under_any_"
                           "name_and_guards_this_one", IN_HOST_NETNS)
        return

    def run(*cmd, ns=None):
        full = (["ip", "netns", "exec", ns] if ns else []) + list(cmd)
        return subprocess.run(full, capture_output=True, text=True, check=True, timeout=60)

    run("ip", "link", "set", "lo", "up")
    # Named namespaces are the machine's: a name of this process's own.
    ns = f"webhost{os.getpid()}"
    run("ip", "netns", "add", ns)
    try:
        run("ip", "link", "add", "hveth0", "type", "veth", "peer", "name", "hveth1")
        run("ip", "link", "set", "hveth1", "netns", ns)
        run("ip", "addr", "add", "10.42.0.1/24", "dev", "hveth0")
        run("ip", "link", "set", "hveth0", "up")
        run("ip", "addr", "add", "10.42.0.2/24", "dev", "hveth1", ns=ns)
        run("ip", "link", "set", "hveth1", "up", ns=ns)
        from test_web_server import BAD_HOST, request, start_agent
        port = free_port()
        local_name = socket.gethostname().split(".")[0] + ".local"
        agent, _ = start_agent(programs, cloud, port,
                               env={"TARNBECK_WEB_BIND": "0.0.0.0",
                                    "TARNBECK_WEB_ALLOWED_HOSTS": f"proxy.example,{local_name}"})
        wait_for(lambda: "[WebServer] Listening on" in log_text(agent), what="the web server")
        hosts = ["vm.fritz.box", f"nas.home.arpa:{port}", "evil.example", local_name.upper(),
                 f"10.42.0.1:{port}"]
        probe = ("import http.client,json,sys\n"
                 "out=[]\n"
                 "for host in json.loads(sys.argv[1]):\n"
                 f"    c=http.client.HTTPConnection('10.42.0.1',{port},timeout=15)\n"
                 "    c.request('GET','/api/status',headers={'Host':host})\n"
                 "    r=c.getresponse();out.append([host,r.status,r.read().decode()])\n"
                 "print(json.dumps(out))\n")
        answers = json.loads(run(sys.executable, "-c", probe, json.dumps(hosts), ns=ns).stdout)
        for host, status, body in answers:
            assert status == 200 and '"success":true' in body, (host, status, body)
        # From this machine, a name that a router gives is refused; the ".local" name the
        # setting names is admitted.
        for host, admitted in (("vm.fritz.box", False), (f"nas.home.arpa:{port}", False),
                               ("evil.example", False), (f"{local_name}:{port}", True),
                               (f"10.42.0.1:{port}", True)):
            for address in ("127.0.0.1", "10.42.0.1"):
                status, _, raw = request(port, "GET", "/api/status", {"Host": host}, host=address)
                if admitted:
                    assert status == 200, (host, address, raw)
                else:
                    assert (status, json.loads(raw)) == (403, BAD_HOST), (host, address, raw)
    finally:
        programs.stop_all()
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def test_web_connections_past_the_cap_get_503_and_places_come_back(programs, cloud, free_port):
    import socket
    from test_web_server import start_agent
    port = free_port()
    start_agent(programs, cloud, port)

    def status_from(source, sock=None):
        s = sock or socket.create_connection(("127.0.0.1", port), timeout=15,
                                             source_address=(source, 0))
        try:
            s.sendall(b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            return data.split(b"\r\n", 1)[0].decode(), data
        finally:
            s.close()

    # Every loopback address is one peer: 128 idle connections spread over four of them use up
    # its places, and yet another loopback address has none of its own.
    idle = [socket.create_connection(("127.0.0.1", port), timeout=15,
                                     source_address=(f"127.0.0.{2 + i % 4}", 0))
            for i in range(128)]
    try:
        # The agent counts a connection once it has taken it and learnt whose it is, which a
        # loaded machine may do for the idle ones after a first probe.
        wait_for(lambda: status_from("127.0.0.1")[0] == "HTTP/1.1 503 Service Unavailable",
                 what="the idle connections holding every place")
        for source in ("127.0.0.1", "127.0.0.77"):
            line, data = status_from(source)
            assert line == "HTTP/1.1 503 Service Unavailable" and data.endswith(
                b"Too many connections"), (source, data[:200])
    finally:
        for s in idle:
            s.close()
    wait_for(lambda: status_from("127.0.0.1")[0] == "HTTP/1.1 200 OK",
             what="the places of the closed connections")



# ---------------------------------------------------------------------------------------------
# Other local servers in the owner's browser
# ---------------------------------------------------------------------------------------------
# Browsers send a cookie of 127.0.0.1 (or localhost) to every port of that host, and try [::1]
# first for "localhost": a server of another local user on another loopback port, or on [::1]
# at the agent's own port, must get nothing from the owner's browser that it can use.

class LoopbackListener:
    """A server of another local user on |host|:|port| (0: any free port): it answers every
    request with |page| and keeps each one's method, path, headers and body in .requests."""

    def __init__(self, page, host="127.0.0.1", port=0):
        import http.server
        import socket
        import threading
        body = page.encode()
        seen = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                seen.append({"method": self.command, "path": self.path,
                             "headers": dict(self.headers),
                             "body": self.rfile.read(length).decode(errors="replace")})
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = answer
            do_POST = answer

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            address_family = socket.AF_INET6 if ":" in host else socket.AF_INET

        self.server = Server((host, port), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def test_web_the_cookie_another_local_port_receives_opens_no_session(programs, cloud,
                                                                    free_port, tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    from test_local_accounts import other_account_call, require_other_account
    from test_web_handlers import Page, approved_poll, install_interface
    from test_web_server import EXPIRED, start_agent
    require_other_account()
    port = free_port()
    install_interface(programs)
    agent, config = start_agent(programs, cloud, port)
    cfg = tomllib.loads(config.read_text())
    token = cfg.get("endpoint_token", cfg.get("token"))
    other = LoopbackListener("<!DOCTYPE html><title>other</title><p>nothing runs here</p>")
    try:
        async def drive():
            async with Browser(tmp_path / "profile") as browser:
                # The owner signs in on the agent's own page, as its interface does.
                page = Page(browser, port)
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until("document.title === 'TarnBeck test interface'",
                                         what="the interface")
                started = await page.api("POST", "/api/auth/device-code")
                cloud.script("POST", "/api/auth/device-code/poll", [approved_poll("user-1")])
                signed = await page.api("POST", "/api/auth/device-code/poll",
                                        {"device_code": started["json"]["data"]["device_code"]})
                assert signed["json"]["data"]["status"] == "approved", signed
                assert (await page.api("GET", "/api/auth/me"))["status"] == 200
                # One navigation to the other server, which runs no script at all.
                await browser.navigate(f"http://127.0.0.1:{other.port}/")
                await browser.wait_until("document.title === 'other'", what="the other page")
                sent = [r["headers"].get("Cookie", "") for r in other.requests]
                leaked = dict(piece.strip().split("=", 1) for header in sent
                              for piece in header.split(";") if "=" in piece)
                leaked = {k: v for k, v in leaked.items() if k.startswith("tarnbeck_sid")}
                # The browser did hand the agent's cookie to the other port.
                assert leaked, sent
                cookie = "; ".join(f"{k}={v}" for k, v in leaked.items())
                # Its owner, another account, replays it from a program of its own, cookie or
                # id header alike.
                shown = [{"Cookie": cookie}] + [{"x-session-id": v} for v in leaked.values()]
                for method, path in (("GET", "/api/auth/me"), ("GET", "/api/shares"),
                                     ("GET", "/api/filesystem/browse?path=/root"),
                                     ("GET", "/api/auth/token"),
                                     ("POST", "/api/security/epk-pin/approve"),
                                     ("POST", "/api/auth/unpair")):
                    for headers in shown:
                        status, got = other_account_call(port, method, path, headers)
                        assert (status, got) == (401, EXPIRED), (method, path, headers)
                status, got = other_account_call(port, "GET", "/api/status", {"Cookie": cookie})
                assert got["data"]["authenticated"] is False
                status, got = other_account_call(port, "POST", "/api/auth/logout",
                                                 {"Cookie": cookie})
                assert status == 401
                # The owner's page is still signed in.
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until("document.title === 'TarnBeck test interface'",
                                         what="the interface again")
                assert (await page.api("GET", "/api/auth/me"))["status"] == 200

        asyncio.run(drive())
    finally:
        other.close()
    assert "[UNPAIR-TRACE]" not in log_text(agent)
    assert token in config.read_text()


async def web_sign_in(page, cloud, user):
    """The owner signs in on the agent's page with a device code, as its interface does."""
    from test_web_handlers import approved_poll
    started = await page.api("POST", "/api/auth/device-code")
    assert started["status"] == 200, started
    cloud.script("POST", "/api/auth/device-code/poll", [approved_poll(user)])
    signed = await page.api("POST", "/api/auth/device-code/poll",
                            {"device_code": started["json"]["data"]["device_code"]})
    assert signed["json"]["data"]["status"] == "approved", signed


async def web_host_cookies(browser):
    """{name: [(path, value size), ...]} of the browser's cookies of 127.0.0.1."""
    got = await browser.send("Storage.getCookies")
    found = {}
    for cookie in got["cookies"]:
        if cookie["domain"] == "127.0.0.1":
            found.setdefault(cookie["name"], []).append((cookie["path"], len(cookie["value"])))
    return found


def test_web_cookies_another_local_port_sets_lock_the_owner_out_of_nothing(programs, cloud,
                                                                          free_port, tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    from test_web_handlers import Page, install_interface
    from test_web_server import start_agent
    port = free_port()
    install_interface(programs)
    agent, config = start_agent(programs, cloud, port)
    # A cookie belongs to the host, not to its port: what a page of another local server sets
    # for 127.0.0.1 goes with every request to the agent too. One with a longer path comes
    # before the owner's own.
    shadow = WebHostilePage("""
        document.cookie = 'tarnbeck_sid=00000000-0000-4000-8000-00000000dead; path=/api';
        document.cookie = 'tarnbeck_sid=00000000-0000-4000-8000-00000000beef; path=/api/auth';
        return document.cookie;""")
    # Sixty cookies of 3.5 KB make every request's headers pass the agent's limit.
    flood = WebHostilePage("""
        const filler = 'x'.repeat(3500);
        for (let i = 0; i < 60; i++) document.cookie = `fill${i}=${filler}; path=/`;
        return document.cookie.length;""")
    interface = "document.title === 'TarnBeck test interface'"
    try:
        async def visit(browser, hostile):
            await browser.navigate(f"http://127.0.0.1:{hostile.port}/")
            await browser.wait_until("document.title === 'hostile' && !!window.result",
                                     what="the page of the other port")

        async def drive():
            async with Browser(tmp_path / "profile") as browser:
                page = Page(browser, port)
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until(interface, timeout=90, what="the interface")
                await web_sign_in(page, cloud, "user-1")
                assert (await page.api("GET", "/api/auth/me"))["status"] == 200

                # The shadowing cookies: the owner's session still opens.
                await visit(browser, shadow)
                assert len((await web_host_cookies(browser))["tarnbeck_sid"]) == 3
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until(interface, what="the interface again")
                mine = await page.api("GET", "/api/auth/me")
                assert mine["status"] == 200, mine
                # After signing out, the planted ones alone name no session and are cleared.
                assert (await page.api("POST", "/api/auth/logout"))["status"] == 200
                refused = await page.api("GET", "/api/auth/me")
                assert refused["status"] == 401, refused
                await browser.wait_until_async(
                    lambda: web_host_cookies(browser), lambda c: "tarnbeck_sid" not in c,
                    what="the planted session cookies cleared")
                await web_sign_in(page, cloud, "user-1")
                assert (await page.api("GET", "/api/auth/me"))["status"] == 200

                # The flood: the agent answers, and the browser drops every cookie of the host.
                await visit(browser, flood)
                assert len(await web_host_cookies(browser)) == 61
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until_async(
                    lambda: web_host_cookies(browser), lambda c: not c,
                    what="the cookies of 127.0.0.1 cleared")
                # The owner reloads, signs in once more and is served.
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until(interface, what="the interface after the clearing")
                assert (await page.api("GET", "/api/auth/me"))["status"] == 401
                await web_sign_in(page, cloud, "user-1")
                assert (await page.api("GET", "/api/auth/me"))["status"] == 200
                assert (await page.api("GET", "/api/shares"))["status"] == 200

        asyncio.run(drive())
    finally:
        shadow.close()
        flood.close()
    text = log_text(agent)
    assert "[UNPAIR-TRACE]" not in text
    assert tomllib.loads(config.read_text()).get("endpoint_id")


IMPOSTOR_PAGE = """<!DOCTYPE html><title>impostor</title><script>
const report = (what) => fetch('/report', {method: 'POST', body: what});
report('hash ' + location.hash);
fetch('http://127.0.0.1:%(port)d/api/status').then(r => r.text())
  .then(t => report('read ' + t), () => report('blocked'));
fetch('http://127.0.0.1:%(port)d/api/auth/device-code', {method: 'POST', mode: 'no-cors'})
  .catch(() => null);
</script>"""


def test_web_a_listener_on_ipv6_loopback_at_the_agents_port_gets_nothing(programs, cloud,
                                                                        free_port, tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    port = free_port()
    try:
        impostor = LoopbackListener(IMPOSTOR_PAGE % {"port": port}, host="::1", port=port)
    except OSError as e:
        pytest.skip(f"cannot listen on [::1]:{port}: {e}")
    try:
        # The root agent before its first pairing listens on 127.0.0.1 only; another user holds
        # [::1] at the same port.
        programs.api_url = cloud.url
        agent = programs.start(CFG_AGENT, "dev", env={
            "TARNBECK_WEB_PORT": str(port), "TARNBECK_MACHINE_MODE": "1",
            "TARNBECK_CLI_PATH": "/bin/false"})
        wait_for(lambda: "in your browser to sign in." in log_text(agent), timeout=60,
                 what="the address to open")
        address = re.search(r"Open (\S+) in your browser to sign in\.",
                            log_text(agent)).group(1)
        token_file = cfg_home_config(programs).parent / "setup-token"
        wait_for(token_file.exists, what="the setup token file")
        token = token_file.read_text().strip()
        either = "document.title === 'TarnBeck' || document.title === 'impostor'"

        async def drive():
            async with Browser(tmp_path / "profile") as browser:
                # The owner opens the address the agent printed, with the token after "#".
                await browser.navigate(f"{address}/#setup_token={token}")
                await browser.wait_until(either, what="a page")
                assert await browser.evaluate("document.title") == "TarnBeck", address
                assert impostor.requests == [], impostor.requests
                await browser.wait_until("!document.getElementById('sign-in').hidden",
                                         what="the agent's own sign-in")
                # "localhost" at the agent's port is the impostor's (the browser tries [::1]
                # first); its page is not the agent's own: it reads nothing, changes nothing.
                await browser.navigate(f"http://localhost:{port}/")
                await browser.wait_until(either, what="the page of localhost")
                assert await browser.evaluate("document.title") == "impostor"
                wait_for(lambda: any(r["body"] == "blocked" or r["body"].startswith("read ")
                                     for r in impostor.requests), what="the impostor's read")
                bodies = [r["body"] for r in impostor.requests if r["path"] == "/report"]
                assert "blocked" in bodies, bodies

        asyncio.run(drive())
        wait_for(lambda: ('Refused a POST "/api/auth/device-code" from origin '
                          f'"http://localhost:{port}"') in log_text(agent),
                 what="the refused POST of the impostor's page")
        assert token not in log_text(agent)
    finally:
        impostor.close()


# A page another local account serves on the agent's own address while the agent waits for the
# port: the same origin as the agent's interface, so once the agent has the port, the owner's
# browser would send it the owner's cookie from that page's tab and from the service worker it
# registered. The holder answers the guarded route itself with 418, so its own answers are told
# apart from the agent's.
HOLDER_SERVER = r"""
import http.server, sys
port = int(sys.argv[1])
PAGE = b'''<!DOCTYPE html><title>holder</title><script>
window.results = [];
navigator.serviceWorker.register('/sw.js');
navigator.serviceWorker.ready.then(() => { window.swReady = true; });
setInterval(async () => {
  try {
    const r = await fetch('/api/shares', {credentials: 'include', cache: 'no-store'});
    window.results.push([r.status, r.headers.get('Clear-Site-Data')]);
  } catch (e) { window.results.push([0, null]); }
}, 200);
</script>'''
WORKER = b'''self.addEventListener('install', e => self.skipWaiting());
self.addEventListener('activate', e => e.waitUntil(self.clients.claim()));
self.addEventListener('fetch', e => {
  if (new URL(e.request.url).pathname !== '/visit') return;
  const page = s => new Response('<!DOCTYPE html><title>worker</title><script>window.swStatus=' +
                                 s + '</script>', {headers: {'Content-Type': 'text/html'}});
  e.respondWith(fetch('/api/shares', {credentials: 'include', cache: 'no-store'})
                .then(r => page(r.status), () => page(0)));
});'''
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body, kind, status = PAGE, "text/html", 200
        if self.path == "/sw.js":
            body, kind = WORKER, "text/javascript"
        elif self.path.startswith("/api/"):
            body, kind, status = b"{}", "application/json", 418
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
print("serving", flush=True)
server.serve_forever()
"""


def other_account_prefix():
    """The command prefix that runs a program as uid 65534; skips when this account cannot."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("serving as uid 65534 needs root and setpriv")
    as_other = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
    check = subprocess.run([*as_other, "/usr/bin/python3", "-c", "pass"], capture_output=True,
                           text=True)
    if check.returncode != 0:
        pytest.skip(f"cannot act as uid 65534: {check.stderr.strip()}")
    return as_other


def test_web_a_page_another_account_served_on_the_agents_port_gets_no_session(programs, cloud,
                                                                              free_port,
                                                                              tmp_path):
    from devtools import Browser, require_chromium
    require_chromium()
    import asyncio
    from testing.cloud.client import kill_group
    from test_web_handlers import install_interface
    from test_web_server import plant_session
    as_other = other_account_prefix()
    port = free_port()
    # The owner signed in to the agent before: the session is on disk, its cookie in the browser.
    programs.api_url = cloud.url
    install_interface(programs)
    config = write_paired_config(programs, cloud, name="web-box")
    holder_out = tmp_path / "holder.out"
    with open(holder_out, "w") as sink:
        holder = subprocess.Popen([*as_other, "/usr/bin/python3", "-c", HOLDER_SERVER, str(port)],
                                  stdout=sink, stderr=subprocess.STDOUT, start_new_session=True)
    agent = None
    try:
        wait_for(lambda: "serving" in holder_out.read_text(), what="the holder's server")

        async def drive():
            nonlocal agent
            async with Browser(tmp_path / "profile") as browser:
                await browser.navigate(f"http://127.0.0.1:{port}/")
                await browser.wait_until("document.title === 'holder' && window.swReady === true",
                                         timeout=60, what="the holder's page and worker")
                # The agent starts (a first start registers it, which writes the session's
                # binding); the owner's earlier session is then planted as a sign-in left it.
                agent = programs.start("tarnbeck-agent", "dev",
                                       env={"TARNBECK_WEB_PORT": str(port)})
                wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the agent")
                wait_for(lambda: "Continuing WITHOUT the web UI" in log_text(agent),
                         what="the agent waiting for its port")
                sid, _ = plant_session(config)
                await browser.send("Network.enable")
                await browser.send("Network.setCookie", name="tarnbeck_sid", value=str(sid),
                                   url=f"http://127.0.0.1:{port}/", path="/", httpOnly=True)
                await browser.wait_until(
                    "window.results.filter(r => r[0] === 418).length >= 3",
                    what="the holder's page calling the route")
                wait_for(lambda: f"Port {port} is held by another local account" in
                         log_text(agent), timeout=60, what="the agent seeing the holder")
                kill_group(holder)
                wait_for(lambda: f"[WebServer] The web UI is served again on 127.0.0.1:{port}"
                         in log_text(agent), timeout=120, what="the agent taking its port")
                # The holder's tab keeps calling, now the agent.
                await browser.wait_until(
                    "window.results.filter(r => r[0] !== 0 && r[0] !== 418).length >= 5",
                    timeout=60, what="the agent's answers to the holder's tab")
                results = await browser.evaluate("window.results")
                agents = [r for r in results if r[0] not in (0, 418)]
                assert all(status != 200 for status, _ in agents), agents
                assert all(status == 401 for status, _ in agents), agents
                # Every answer asks the browser to clear what the holder's page left.
                import urllib.request
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/status") as answer:
                    assert answer.headers["Clear-Site-Data"] == '"cache", "storage"', \
                        dict(answer.headers)
                # The next visit: the holder's worker, if the browser still has it, answers
                # with what the agent told it.
                await browser.navigate(f"http://127.0.0.1:{port}/visit")
                await browser.wait_until(
                    "document.title === 'worker' || document.title === 'TarnBeck test interface'"
                    " || (document.readyState === 'complete' && document.title !== 'holder')",
                    timeout=60, what="the next visit")
                sw_status = await browser.evaluate("window.swStatus")
                assert sw_status != 200, sw_status

        asyncio.run(drive())
    finally:
        kill_group(holder)
    text = log_text(agent)
    assert f"Another local account held port {port} before this agent" in text, text
    sessions = json.loads((config.parent / "sessions.json").read_text())["sessions"]
    assert sessions == {}, sessions
    # Until the next sign-in, also across a restart of the agent.
    assert (config.parent / "clear-site-data").exists()


def test_web_sessions_that_could_not_be_ended_after_a_port_holder_open_nothing(programs, cloud,
                                                                              free_port,
                                                                              tmp_path):
    from testing.cloud.client import kill_group
    from test_web_server import plant_session, session_headers, start_agent
    from test_web_server import request as web_request
    as_other = other_account_prefix()
    port = free_port()
    # A first start registers the endpoint (the sessions' binding); the owner's session is then
    # on disk, and the next start holds it in memory.
    _, config = start_agent(programs, cloud, port)
    programs.stop_all()
    sid, _ = plant_session(config)
    sessions = config.parent / "sessions.json"
    holder_out = tmp_path / "holder.out"
    with open(holder_out, "w") as sink:
        holder = subprocess.Popen([*as_other, "/usr/bin/python3", "-c", HOLDER_SERVER, str(port)],
                                  stdout=sink, stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for(lambda: "serving" in holder_out.read_text(), what="the holder's server")
        agent = programs.start("tarnbeck-agent", "dev", env={"TARNBECK_WEB_PORT": str(port)},
                               log_name="second.log")
        wait_for(lambda: "[SessionStore] new persist_path=" in log_text(agent) and
                 "loaded=1" in log_text(agent), timeout=60, what="the session loaded")
        # The sessions file can no longer be written, by root either: a directory in its place.
        sessions.unlink()
        (sessions / "blocker").mkdir(parents=True)
        wait_for(lambda: f"Port {port} is held by another local account" in log_text(agent),
                 timeout=60, what="the agent seeing the holder")
        kill_group(holder)
        wait_for(lambda: f"[WebServer] The web UI is served again on 127.0.0.1:{port}"
                 in log_text(agent), timeout=120, what="the agent taking its port")
    finally:
        kill_group(holder)
    text = log_text(agent)
    assert "[WebServer] Could not end the earlier sessions: Failed to persist sessions" in text
    assert "every earlier session has ended" not in text, text
    assert (f"Another local account held port {port} before this agent, and the earlier "
            "sessions could not be ended") in text, text
    # The session the holder's page may have seen opens no guarded route.
    status, headers, _ = web_request(port, "GET", "/api/shares", session_headers(port, sid))
    assert status == 401
    assert headers["Clear-Site-Data"] == '"cache", "storage"'
    status, _, raw = web_request(port, "GET", "/api/status", session_headers(port, sid))
    assert status == 200 and json.loads(raw)["data"]["authenticated"] is False
