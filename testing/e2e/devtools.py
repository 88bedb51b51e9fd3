"""A small driver of headless Chromium over the DevTools protocol for the end-to-end tests:
start the browser, open a page, evaluate script in it, and answer the page's requests
(request interception) from the test."""
import asyncio
import base64
import json
import os
import re
import shutil
import subprocess
import tempfile

import pytest


def region_pixels(png, box):
    """The (r, g, b) pixels of |box| = (x, y, width, height) of the image file |png|, read with
    ImageMagick, row by row. Read as raw bytes: parsing ImageMagick's text form of a whole
    window takes seconds on a loaded machine, longer than what the tests wait for."""
    x, y, w, h = (int(round(v)) for v in box)
    raw = subprocess.run(["convert", str(png), "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                          "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw) - len(raw) % 3, 3)]


def share_of_colour(png, box, rgb, tolerance=24):
    """The fraction of |box|'s pixels within |tolerance| of |rgb| on every channel."""
    pixels = region_pixels(png, box)
    if not pixels:
        return 0.0
    r0, g0, b0 = rgb
    near = sum(1 for r, g, b in pixels if abs(r - r0) <= tolerance
               and abs(g - g0) <= tolerance and abs(b - b0) <= tolerance)
    return near / len(pixels)


def require_chromium():
    """The path of chromium and the websockets module, or a skip that says which is missing."""
    path = shutil.which("chromium")
    if path is None:
        pytest.skip("chromium is not installed (scripts/setup installs it)")
    try:
        import websockets  # noqa: F401
    except ImportError:
        pytest.skip("python3-websockets is not installed (scripts/setup installs it)")
    return path


class Browser:
    """One headless browser with one page. Use as an async context manager."""

    def __init__(self, profile_dir, extra_args=()):
        self.profile_dir = profile_dir
        self.tmp_dir = None
        self.extra_args = list(extra_args)
        self.proc = None
        self.ws = None
        self.next_id = 0
        self.pending = {}
        self.events = asyncio.Queue()
        self.reader = None
        # Called with the Fetch.requestPaused params; returns None to let the request go on,
        # or (status, content type, body bytes) to answer it.
        self.intercept = None

    async def __aenter__(self):
        import websockets
        # The browser keeps a folder in TMPDIR that it leaves behind however it ends; this one
        # is removed with it (short, as it holds a socket).
        self.tmp_dir = tempfile.mkdtemp(prefix="tarnbeck-chromium-")
        self.proc = subprocess.Popen(
            [require_chromium(), "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--remote-debugging-port=0",
             f"--user-data-dir={self.profile_dir}", *self.extra_args, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, TMPDIR=self.tmp_dir))
        loop = asyncio.get_running_loop()
        url = None
        while url is None:
            line = await loop.run_in_executor(None, self.proc.stderr.readline)
            if not line:
                raise RuntimeError("chromium ended before its DevTools address appeared")
            m = re.search(r"DevTools listening on (ws://\S+)", line)
            if m:
                url = m.group(1)
        port = int(re.search(r":(\d+)/", url).group(1))
        targets = await loop.run_in_executor(None, self._targets, port)
        page = next(t for t in targets if t["type"] == "page")
        self.ws = await websockets.connect(page["webSocketDebuggerUrl"], max_size=None)
        self.reader = asyncio.create_task(self._read())
        await self.send("Page.enable")
        await self.send("Runtime.enable")
        return self

    @staticmethod
    def _targets(port):
        import urllib.request
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        with opener.open(f"http://127.0.0.1:{port}/json/list", timeout=10) as resp:
            return json.loads(resp.read())

    async def __aexit__(self, *exc):
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        self.proc.kill()
        self.proc.wait()
        if self.tmp_dir:
            shutil.rmtree(self.tmp_dir, ignore_errors=True)

    async def _read(self):
        async for raw in self.ws:
            msg = json.loads(raw)
            if "id" in msg:
                fut = self.pending.pop(msg["id"], None)
                if fut and not fut.done():
                    fut.set_result(msg)
            elif msg.get("method") == "Fetch.requestPaused":
                asyncio.create_task(self._paused(msg["params"]))
            else:
                self.events.put_nowait(msg)

    async def _paused(self, params):
        answer = self.intercept(params) if self.intercept else None
        if answer is None:
            await self.send("Fetch.continueRequest", requestId=params["requestId"])
            return
        status, content_type, body = answer
        await self.send("Fetch.fulfillRequest", requestId=params["requestId"],
                        responseCode=status,
                        responseHeaders=[{"name": "Content-Type", "value": content_type}],
                        body=base64.b64encode(body).decode())

    async def send(self, method, **params):
        self.next_id += 1
        fut = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = fut
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        msg = await asyncio.wait_for(fut, 30)
        if "error" in msg:
            raise RuntimeError(f"{method}: {msg['error']}")
        return msg.get("result", {})

    async def intercept_urls(self, pattern):
        await self.send("Fetch.enable", patterns=[{"urlPattern": pattern}])

    async def screenshot(self, path):
        """Writes the page as it is painted now to |path| (PNG, one pixel per CSS pixel)."""
        shot = await self.send("Page.captureScreenshot", format="png")
        path.write_bytes(base64.b64decode(shot["data"]))
        return path

    async def box(self, selector):
        """(x, y, width, height) of the first element |selector| matches, in CSS pixels."""
        return await self.evaluate(
            f"(function () {{ var r = document.querySelector({json.dumps(selector)})"
            ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()")

    async def navigate(self, url):
        await self.send("Page.navigate", url=url)

    async def evaluate(self, expression):
        """The value of |expression| (awaited when it is a promise)."""
        result = await self.send("Runtime.evaluate", expression=expression, awaitPromise=True,
                                 returnByValue=True)
        if "exceptionDetails" in result:
            return None
        return result["result"].get("value")

    async def wait_until(self, expression, timeout=30.0, what=None):
        """Polls |expression| until it is true; fails the test after |timeout| seconds."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            try:
                if await self.evaluate(expression):
                    return
            except RuntimeError:
                pass  # the page is between documents
            await asyncio.sleep(0.1)
        pytest.fail(f"timed out waiting for {what or expression}")

    async def wait_until_async(self, read, done, timeout=30.0, what=None):
        """Polls the coroutine function |read| until |done| holds for its value; fails the test
        after |timeout| seconds."""
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while loop.time() < deadline:
            if done(await read()):
                return
            await asyncio.sleep(0.1)
        pytest.fail(f"timed out waiting for {what or read}")
