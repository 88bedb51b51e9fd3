"""The web interface a user meets in a browser, driven in headless Chromium against real agents
and the cloud stand-in: the stand-in's own interface bundle (sign-in, status, shares with the
folder picker), and the agent's built-in page, which stops waiting and offers its own sign-in
when no interface bundle is to be had (an unpaired agent, a download that fails).

Screenshots are checked at the moment they are taken: the DOM state the test asserts, and the
colours of the regions of the elements it names (not a golden image)."""
import asyncio
import base64
import json
import shutil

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
    """Before pairing no interface is downloaded: the built-in page signs in at once, and the
    approval pairs the agent."""
    from devtools import Browser, require_chromium
    require_chromium()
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
