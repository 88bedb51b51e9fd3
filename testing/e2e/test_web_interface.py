"""The web interface a user meets in a browser, driven in headless Chromium against real agents
and the cloud stand-in: the stand-in's own interface bundle (sign-in, status, shares with the
folder picker), and the agent's built-in page, which stops waiting and offers its own sign-in
when no interface bundle is to be had (a download that fails, paired or not); and both, on
the two sides of a running copy.

Screenshots are checked at the moment they are taken: the DOM state the test asserts, and the
colours of the regions of the elements it names (not a golden image)."""
import asyncio
import base64
import json
import os
import shutil
import signal
import subprocess

import pytest

from agent_helpers import RUNNING, log_text, wait_for, write_paired_config

AGENT = "tarnbeck-agent"
BRAND = (14, 165, 233)  # the interface's primary buttons and header
VISIBLE = "(function (id) { var e = document.getElementById(id); " \
          "return !!e && !e.hidden && e.getClientRects().length > 0; })"


def visible(element_id):
    return f"{VISIBLE}({json.dumps(element_id)})"


def user_token(sub="user-1", email="a@b.c"):
    """A token shaped like the cloud's user tokens: its claims name the approving user (by
    default the stand-in's user, who owns the endpoints it registers and so may sign in)."""
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).decode().rstrip("=")
    return f"{part({'alg': 'none'})}.{part({'sub': sub, 'email': email})}.sig"


def approve_sign_in(cloud):
    """The user approves the sign-in code: the next poll of the stand-in answers "approved"."""
    cloud.script("POST", "/api/auth/device-code/poll", [{"status": 200, "json": {
        "success": True, "data": {"status": "approved", "token": user_token()}}}])


def start_paired(programs, cloud, port, shares=()):
    programs.api_url = cloud.url
    write_paired_config(programs, cloud, name="web-box", shares=shares)
    agent = programs.start(AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port)})
    wait_for(lambda: RUNNING in log_text(agent), timeout=60, what="the running daemon")
    return agent


async def assert_brand_button(browser, selector, png):
    """|selector| is painted as a primary button in the screenshot |png|."""
    box = await browser.box(selector)
    assert box[2] > 20 and box[3] > 10, box
    # The middle band of the button holds its label; its upper quarter is plain colour.
    band = (box[0] + 4, box[1] + 2, box[2] - 8, max(2, box[3] / 4))
    from devtools import share_of_colour
    assert share_of_colour(png, band, BRAND) > 0.9, (selector, box)


def test_the_interface_bundle_signs_in_and_shares_a_folder(programs, cloud, free_port,
                                                           tmp_path):
    from devtools import Browser, require_chromium, share_of_colour
    require_chromium()
    port = free_port()
    agent = start_paired(programs, cloud, port)
    assert "[UI] Installed build: " in log_text(agent)
    photos = programs.home / "Photos"
    (photos / "2024").mkdir(parents=True)

    async def drive():
        async with Browser(tmp_path / "profile", ["--window-size=1200,900"]) as browser:
            await browser.navigate(f"http://127.0.0.1:{port}/")
            await browser.wait_until(visible("sign-in"), what="the sign-in card")
            assert await browser.evaluate(f"!{visible('app')}")
            shot = await browser.screenshot(tmp_path / "sign-in.png")
            await assert_brand_button(browser, "#sign-in-start", shot)
            assert await browser.evaluate(
                "document.querySelector('#sign-in h1').textContent") == "Sign in to TarnBeck"

            # Sign-in through the agent's device-code routes; the stand-in's user approves.
            await browser.evaluate("document.getElementById('sign-in-start').click()")
            await browser.wait_until(
                "document.getElementById('user-code').textContent === 'ABCD-1234' && "
                + visible("sign-in-code"), what="the sign-in code")
            assert await browser.evaluate("document.getElementById('sign-in-url').href") == \
                f"{cloud.url}/device"
            approve_sign_in(cloud)
            await browser.wait_until(visible("app"), timeout=30, what="the signed-in interface")
            rows = "[...document.querySelectorAll('#share-rows tr')].map(r => r.innerText)"
            default_row = f"TarnBeck\t{programs.home / 'Public' / 'TarnBeck'}"
            await browser.wait_until(f"{rows}.length === 1", what="the shares list")
            assert await browser.evaluate(rows) == [default_row]  # the agent's default share
            assert await browser.evaluate(f"!{visible('shares-empty')}")
            assert await browser.evaluate("document.getElementById('endpoint-id').textContent") \
                not in ("", "\u2013")

            # A folder the agent refuses: its reason is shown and the list stays as it was.
            missing = programs.home / "no-such-folder"
            await browser.evaluate(
                f"document.getElementById('share-name').value = 'Nope';"
                f"document.getElementById('share-path').value = {json.dumps(str(missing))};"
                "document.getElementById('share-add').click()")
            await browser.wait_until(visible("message"), what="the refusal")
            assert await browser.evaluate("document.getElementById('message').textContent")
            assert await browser.evaluate(rows) == [default_row]
            await browser.evaluate("document.getElementById('share-name').value = '';"
                                   "document.getElementById('share-path').value = ''")

            # The folder picker starts in the agent's home and walks into a folder.
            await browser.evaluate("document.getElementById('browse').click()")
            await browser.wait_until(
                visible("picker") + " && [...document.querySelectorAll('#picker-list li')]"
                ".some(li => li.textContent === 'Photos')", what="the home folder's list")
            await browser.evaluate("[...document.querySelectorAll('#picker-list li')]"
                                   ".find(li => li.textContent === 'Photos').click()")
            await browser.wait_until(
                f"document.getElementById('picker-path').textContent === {json.dumps(str(photos))}"
                " && document.getElementById('picker-list').textContent === '2024'",
                what="the Photos folder")
            await browser.evaluate("document.getElementById('picker-choose').click()")
            assert await browser.evaluate("document.getElementById('share-path').value") == \
                str(photos)
            assert await browser.evaluate("document.getElementById('share-name').value") == \
                "Photos"
            await browser.evaluate("document.getElementById('share-add').click()")
            await browser.wait_until(f"{rows}.length === 2", what="the new share's row")
            assert await browser.evaluate(rows) == [default_row, f"Photos\t{photos}"]
            assert await browser.evaluate(f"!{visible('message')}")

            shot = await browser.screenshot(tmp_path / "shares.png")
            row = await browser.box("#share-rows tr:last-child")
            card = await browser.box("#shares")
            # The row is painted inside the shares card: text darker than the card on white.
            pixels_dark = 1.0 - share_of_colour(shot, row, (255, 255, 255), tolerance=40)
            assert 0.02 < pixels_dark < 0.6, row
            assert share_of_colour(shot, (card[0] + 2, card[1] + 2, card[2] - 4, 4),
                                   (255, 255, 255), tolerance=6) > 0.9, card
            await assert_brand_button(browser, "#share-add", shot)
            # The session lives on: a reload shows the list again, not the sign-in.
            await browser.navigate(f"http://127.0.0.1:{port}/shares")
            await browser.wait_until(f"{rows}.length === 2", what="the list after a reload")

    asyncio.run(drive())
    shares = json.loads(cloud.request("GET", "/api/shares")[2])["data"]
    assert sorted(s["name"] for s in shares) == ["Photos", "TarnBeck"]


def test_builtin_page_offers_sign_in_on_an_unpaired_agent(programs, cloud, free_port, tmp_path):
    """An unpaired agent that cannot fetch the interface: the built-in page signs in at once,
    and the approval pairs the agent."""
    from devtools import Browser, require_chromium
    require_chromium()
    cloud.script("GET", "/_agent/manifest.json", [{"status": 404}] * 10)
    programs.api_url = cloud.url
    port = free_port()
    # The machine's agent: its setup server asks for the setup token, which the address it
    # opens carries after "#".
    agent = programs.start(AGENT, "dev", env={"TARNBECK_WEB_PORT": str(port),
                                              "TARNBECK_MACHINE_MODE": "1",
                                              "TARNBECK_CLI_PATH": "/bin/false"})
    wait_for(lambda: "(waiting for login)" in log_text(agent), what="the setup server")
    token_file = programs.config_dir / ".config" / "tarnbeck" / "setup-token"
    wait_for(token_file.exists, what="the setup token file")
    token = token_file.read_text().strip()

    async def drive():
        async with Browser(tmp_path / "profile", ["--window-size=1000,800"]) as browser:
            await browser.navigate(f"http://127.0.0.1:{port}/#setup_token={token}")
            await browser.wait_until(visible("sign-in"), timeout=10, what="the built-in sign-in")
            assert await browser.evaluate("document.getElementById('status').textContent") == \
                "This device is not paired yet."
            assert await browser.evaluate("document.getElementById('track').hidden")
            shot = await browser.screenshot(tmp_path / "builtin-sign-in.png")
            await assert_brand_button(browser, "#sign-in-start", shot)

            await browser.evaluate("document.getElementById('sign-in-start').click()")
            await browser.wait_until(
                "document.getElementById('user-code').textContent === 'ABCD-1234'",
                what="the sign-in code")
            from agent_helpers import approve_registration
            approve_registration(cloud, "web-box")
            await browser.wait_until(
                "document.getElementById('sign-in-state').textContent.startsWith('Signed in')",
                timeout=30, what="the approval")

    asyncio.run(drive())
    assert agent.wait(timeout=30) == 45  # paired: the supervisor restarts it as the daemon


def test_builtin_page_stops_waiting_when_the_download_fails(programs, cloud, free_port, tmp_path):
    """A paired agent that cannot fetch the interface: the built-in page signs in and shows the
    agent, then loads the interface once it is installed."""
    from devtools import Browser, require_chromium
    require_chromium()
    cloud.script("GET", "/_agent/manifest.json", [{"status": 404}] * 1000)
    port = free_port()
    start_paired(programs, cloud, port)
    web_ui = programs.config_dir / ".config" / "tarnbeck" / "ui"

    async def drive():
        async with Browser(tmp_path / "profile", ["--window-size=1000,800"]) as browser:
            await browser.navigate(f"http://127.0.0.1:{port}/")
            await browser.wait_until(visible("sign-in"), timeout=10, what="the built-in sign-in")
            status = await browser.evaluate("document.getElementById('status').textContent")
            assert "retrying shortly" in status and "404" in status, status
            await browser.evaluate("document.getElementById('sign-in-start').click()")
            await browser.wait_until(
                "document.getElementById('user-code').textContent === 'ABCD-1234'",
                what="the sign-in code")
            approve_sign_in(cloud)
            await browser.wait_until(visible("signed-in"), timeout=30, what="the signed-in view")
            assert await browser.evaluate(f"!{visible('sign-in')}")
            facts = await browser.evaluate("document.getElementById('agent-facts').textContent")
            assert facts.startswith("Endpoint "), facts
            # The interface arrives after all: the page loads it by itself.
            from testing.cloud.ui_bundle import APP_DIR
            shutil.copytree(APP_DIR, web_ui, dirs_exist_ok=True)
            (web_ui / ".build").write_text("late-ui\n")
            await browser.wait_until(visible("app"), timeout=30, what="the installed interface")

    asyncio.run(drive())



def test_both_pages_show_a_running_copy(binary_dir, cloud, free_port, tmp_path):
    """A copy between two agents, slowed by --bwlimit so it runs long enough to be seen: the
    sender's built-in page and the receiver's interface bundle both count it as running and
    show its state, bytes and chunks while it runs (the sender's page from its own figures; the
    receiver's from the sender's progress, which the cloud pushes on to the receiving agent
    before any payload reaches it, with its rate); the receiver's page never shows chunks done
    without their bytes, and shows the copy finished after with the whole file's bytes."""
    from devtools import Browser, require_chromium
    from testing.cloud.ui_bundle import APP_DIR
    from agent_helpers import start_paired_agents, stop_agents
    require_chromium()
    size = 48 * 1024 * 1024
    folders = {"boxa": tmp_path / "a-inbox", "boxb": tmp_path / "b-inbox"}
    for folder in folders.values():
        folder.mkdir()
    source = folders["boxa"] / "moving.bin"
    with open(source, "wb") as f:
        f.write(os.urandom(size))
    # box-b has the interface installed; box-a cannot fetch it and serves its built-in page.
    web_ui = tmp_path / "boxb" / "config" / ".config" / "tarnbeck" / "ui"
    shutil.copytree(APP_DIR, web_ui)
    (web_ui / ".build").write_text("ui-1\n")
    cloud.script("GET", "/_agent/manifest.json", [{"status": 404}] * 1000)
    ports = {"boxa": free_port(), "boxb": free_port()}
    started = start_paired_agents(
        binary_dir, tmp_path, cloud,
        [(name, "Inbox", folders[name], {"TARNBECK_WEB_PORT": str(ports[name])})
         for name in ("boxa", "boxb")],
        config_extra="[transfer]\nchunk_size = 4194304\n")  # several chunks, seen between them
    try:
        programs_a = started["boxa"][0]
        config = programs_a.config_dir / ".config" / "tarnbeck" / "config.toml"
        config.write_text('user_token = "user-test"\n' + config.read_text())
        wait_for(lambda: all(e.get("peerId") for e in json.loads(
            cloud.request("GET", "/api/endpoints/peers")[2])["data"]), what="peer ids")

        sender_running = (
            "document.getElementById('agent-facts').textContent.endsWith('1 transfers running')"
            " && /^transferring \u00b7 [1-9][\\d.]* MB \\(\\d+\\/\\d+ chunks\\)$/m"
            ".test(document.getElementById('agent-transfers').textContent)")
        rows = "[...document.querySelectorAll('#transfer-rows tr')]" \
               ".map(r => [...r.children].map(c => c.textContent))"
        # Bytes, chunks and the rate of the running copy.
        receiver_running = (
            "document.getElementById('activity').textContent.startsWith('1 transfers') && "
            f"{rows}.some(r => r[0] === 'moving.bin' && r[1] === 'transferring' && "
            r"/^[1-9][\d.]* (KB|MB) \([1-9]\d*\/\d+ chunks\) \u00b7 [1-9][\d.]* (B|KB|MB)\/s$/"
            ".test(r[2]))")
        # Chunks done with no bytes beside them: the receiving agent lost the sender's figures.
        receiver_without_bytes = (
            f"{rows}.some(r => r[0] === 'moving.bin' && r[1] === 'transferring' && "
            r"/^0 B \([1-9]\d*\/\d+ chunks\)/.test(r[2]))")
        # What a page shows of the agent's transfers (for the failure message).
        showing = ("[...document.querySelectorAll('#activity, #transfer-rows, #agent-facts, "
                   "#agent-transfers')].map(e => e.textContent).join(' | ')")

        async def drive():
            async with Browser(tmp_path / "profile-a", ["--window-size=1000,800"]) as page_a, \
                    Browser(tmp_path / "profile-b", ["--window-size=1200,900"]) as page_b:
                # Sign in on both pages, one after the other (each approval is the next poll's).
                await page_a.navigate(f"http://127.0.0.1:{ports['boxa']}/")
                await page_a.wait_until(visible("sign-in"), timeout=30,
                                        what="box-a's built-in sign-in")
                await page_a.evaluate("document.getElementById('sign-in-start').click()")
                await page_a.wait_until("document.getElementById('user-code').textContent !== ''",
                                        what="box-a's sign-in code")
                approve_sign_in(cloud)
                await page_a.wait_until(visible("signed-in"), timeout=30,
                                        what="box-a's signed-in view")
                await page_b.navigate(f"http://127.0.0.1:{ports['boxb']}/")
                await page_b.wait_until(visible("sign-in"), what="box-b's sign-in")
                await page_b.evaluate("document.getElementById('sign-in-start').click()")
                await page_b.wait_until(
                    "document.getElementById('user-code').textContent !== '' && "
                    + visible("sign-in-code"), what="box-b's sign-in code")
                approve_sign_in(cloud)
                await page_b.wait_until(visible("app"), timeout=30, what="box-b's interface")

                with open(tmp_path / "cp.log", "wb") as log:
                    copy = subprocess.Popen(
                        [str(programs_a.require("tarnbeck")), "cp", "--bwlimit", "2M", source,
                         "boxb:Inbox/"], env=programs_a.env(), stdin=subprocess.DEVNULL,
                        stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
                try:
                    # Each page shows the running copy at some point while it runs.
                    pending = {"box-a": (page_a, sender_running),
                               "box-b": (page_b, receiver_running)}
                    seen = {}
                    loop = asyncio.get_running_loop()
                    deadline = loop.time() + 120
                    while pending:
                        for name, (page, expression) in list(pending.items()):
                            if await page.evaluate(expression):
                                del pending[name]
                                continue
                            text = await page.evaluate(showing)
                            if name == "box-b":
                                assert not await page.evaluate(receiver_without_bytes), \
                                    f"box-b shows chunks without bytes: {text}"
                            if not seen.get(name) or seen[name][-1] != text:
                                seen.setdefault(name, []).append(text)
                        assert copy.poll() is None or not pending, \
                            (f"the copy ended before {sorted(pending)} showed it running: "
                             f"{seen}\n" + (tmp_path / "cp.log").read_text())
                        assert loop.time() < deadline, f"{sorted(pending)} never showed it"
                        await asyncio.sleep(0.2)
                    assert await loop.run_in_executor(None, lambda: copy.wait(300)) == 0, \
                        (tmp_path / "cp.log").read_text()
                finally:
                    if copy.poll() is None:
                        os.killpg(copy.pid, signal.SIGTERM)
                        copy.wait(10)
                # Finished: no longer counted, and the row says so, with the whole file moved
                # (the cloud's record counts chunks, not bytes).
                # The sender's last count may reach the cloud a moment after its status.
                await page_b.wait_until(
                    "document.getElementById('activity').textContent.startsWith('0 transfers')"
                    f" && {rows}.some(r => r[0] === 'moving.bin' && r[1] === 'completed' && "
                    "r[2] === '48.0 MB (12/12 chunks)')",
                    timeout=30, what="the finished copy on box-b's page")
                finished = [r for r in await page_b.evaluate(rows) if r[0] == "moving.bin"]
                assert finished == [["moving.bin", "completed", "48.0 MB (12/12 chunks)",
                                     "48.0 MB"]], finished
                await page_a.wait_until(
                    "document.getElementById('agent-facts').textContent"
                    ".endsWith('0 transfers running') && "
                    "document.getElementById('agent-transfers').hidden",
                    timeout=30, what="the finished copy on box-a's page")

        asyncio.run(drive())
        assert (folders["boxb"] / "moving.bin").stat().st_size == size
    finally:
        stop_agents(started)
