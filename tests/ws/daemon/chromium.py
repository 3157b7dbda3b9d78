"""Runs page.html's vqnl session in headless Chromium, once per subprotocol given ("-" for
none), and prints one JSON result line each. Chromium is driven over its DevTools pipe:
Runtime.evaluate awaits the page's promise, so the result is read only once it is complete.
   chromium.py APP CONN PROTO...
Exit status 2 when Chromium cannot be started."""
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

CHROMIUM = os.environ.get("VQ_CHROMIUM", "/usr/bin/chromium")


class DevTools:
    def __init__(self, url):
        self.profile = tempfile.mkdtemp(prefix="vq-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--no-default-browser-check", "--mute-audio",
                f"--user-data-dir={self.profile}", "--remote-debugging-pipe", url]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")

        def fds():  # the pipe ends where the browser expects them: 3 to read, 4 to write
            # Copied out of the way first: either end may sit on 3 or 4 already.
            r, w = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(r, 3)
            os.dup2(w, 4)

        self.proc = subprocess.Popen(args, preexec_fn=fds, pass_fds=(3, 4),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buffered = b""
        self.next_id = 0

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        while True:
            while b"\0" not in self.buffered:
                chunk = os.read(self.from_browser, 65536)
                if not chunk:
                    raise RuntimeError("browser closed its pipe")
                self.buffered += chunk
            raw, self.buffered = self.buffered.split(b"\0", 1)
            reply = json.loads(raw)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise RuntimeError(f"{method}: {reply['error']}")
                return reply["result"]

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)


class NoBrowser(Exception):
    """Chromium is not there or does not start."""


def open_page(url, ready, ready_value):
    """Headless Chromium showing url, once the expression ready evaluates to ready_value in
    the page: (DevTools, session id); the caller closes the DevTools. NoBrowser when Chromium
    cannot be started."""
    if not os.access(CHROMIUM, os.X_OK):
        raise NoBrowser(f"no browser at {CHROMIUM}")
    try:
        browser = DevTools(url)
        browser.call("Target.setDiscoverTargets", {"discover": True})
    except Exception as e:
        raise NoBrowser(f"browser did not start: {e}")
    try:
        pages = [t for t in browser.call("Target.getTargets")["targetInfos"]
                 if t["type"] == "page" and t["url"] == url]
        if not pages:
            target = browser.call("Target.createTarget", {"url": url})["targetId"]
        else:
            target = pages[0]["targetId"]
        session = browser.call("Target.attachToTarget",
                               {"targetId": target, "flatten": True})["sessionId"]
        # The page's script exists once its document has replaced the first, empty one.
        deadline = time.monotonic() + 20
        while True:
            try:
                kind = browser.call("Runtime.evaluate", {"expression": ready,
                                                         "returnByValue": True}, session)
                if kind["result"].get("value") == ready_value:
                    break
            except RuntimeError:
                pass  # the context went away with the navigation
            if time.monotonic() > deadline:
                raise RuntimeError("the page did not load")
            time.sleep(0.05)
    except BaseException:
        browser.close()
        raise
    return browser, session


def main():
    app, conn, protos = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3:]
    page = pathlib.Path(__file__).with_name("page.html").resolve().as_uri()
    try:
        browser, session = open_page(page, "typeof runSession", "function")
    except NoBrowser as e:
        print(e, file=sys.stderr)
        return 2
    try:
        for n, proto in enumerate(protos):
            arg = "null" if proto == "-" else json.dumps(proto)
            text = f"hello from chromium {proto}"
            expr = f"runSession({arg}, {app}, {conn + n}, {json.dumps(text)})"
            result = browser.call("Runtime.evaluate", {"expression": expr, "awaitPromise": True,
                                                       "returnByValue": True}, session)
            if "exceptionDetails" in result:
                print(json.dumps({"asked": proto, "error": result["exceptionDetails"].get("exception", {}).get("description", result["exceptionDetails"].get("text", ""))}))
            else:
                value = result["result"]["value"]
                value["asked"] = proto
                value["sent"] = text
                print(json.dumps(value), flush=True)
    finally:
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
