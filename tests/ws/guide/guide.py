"""Runs README's browser example, exactly as README shows it, in headless Chromium and prints
one JSON line: what the example logged, and its WebSocket's state and subprotocol at the end.
   guide.py README.md
The example is README's one code block marked ```js; its page is made here, with console.log
recorded. Exit status 2 when Chromium cannot be started, 3 when README has no such block."""
import ast
import json
import os
import pathlib
import re
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
CHROMIUM_PY = HERE.parent / "daemon" / "chromium.py"


def devtools_class():
    """The browser test's DevTools driver, taken from chromium.py without running its main."""
    tree = ast.parse(CHROMIUM_PY.read_text(), str(CHROMIUM_PY))
    tree.body = [n for n in tree.body if not isinstance(n, ast.Expr)]
    space = {"__file__": str(CHROMIUM_PY), "__name__": "chromium"}
    exec(compile(tree, str(CHROMIUM_PY), "exec"), space)
    return space["DevTools"], space["CHROMIUM"]


def example(readme):
    blocks = re.findall(r"^```js\n(.*?)^```$", readme.read_text(), re.S | re.M)
    return blocks[0] if len(blocks) == 1 else None


# Collects what the example logs, before it runs.
RECORDER = """(() => {
  window.guideLog = [];
  const log = console.log.bind(console);
  console.log = (...words) => { window.guideLog.push(words.join(' ')); log(...words); };
})();"""

# Waits until the example's WebSocket has closed, or 10 s.
OUTCOME = """new Promise((resolve) => {
  const start = Date.now();
  const poll = () => {
    if (ws.readyState === WebSocket.CLOSED || Date.now() - start > 10000)
      resolve({log: window.guideLog, state: ws.readyState, protocol: ws.protocol});
    else
      setTimeout(poll, 50);
  };
  poll();
})"""


def main():
    code = example(pathlib.Path(sys.argv[1]))
    if code is None:
        print("README needs exactly one ```js block", file=sys.stderr)
        return 3
    DevTools, chromium = devtools_class()
    if not os.access(chromium, os.X_OK):
        print(f"no browser at {chromium}", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="vq-guide-") as tmp:
        page = pathlib.Path(tmp, "guide.html")
        page.write_text('<!DOCTYPE html>\n<meta charset="utf-8">\n<title>guide</title>\n'
                        f"<script>\n{RECORDER}\n</script>\n<script>\n{code}</script>\n")
        url = page.as_uri()
        try:
            browser = DevTools(url)
            browser.call("Target.setDiscoverTargets", {"discover": True})
        except Exception as e:
            print(f"browser did not start: {e}", file=sys.stderr)
            return 2
        try:
            targets = [t for t in browser.call("Target.getTargets")["targetInfos"]
                       if t["type"] == "page" and t["url"] == url]
            target = targets[0]["targetId"] if targets else \
                browser.call("Target.createTarget", {"url": url})["targetId"]
            session = browser.call("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            deadline = time.monotonic() + 20
            while True:  # the example's script exists once the page has loaded
                try:
                    kind = browser.call("Runtime.evaluate", {"expression": "typeof ws",
                                                             "returnByValue": True}, session)
                    if kind["result"].get("value") == "object":
                        break
                except RuntimeError:
                    pass  # the context went away with the navigation
                if time.monotonic() > deadline:
                    raise RuntimeError("the page did not load")
                time.sleep(0.05)
            result = browser.call("Runtime.evaluate", {"expression": OUTCOME, "awaitPromise": True,
                                                       "returnByValue": True}, session)
            if "exceptionDetails" in result:
                print(json.dumps({"error": str(result["exceptionDetails"])}))
            else:
                print(json.dumps(result["result"]["value"]), flush=True)
        finally:
            browser.close()
    return 0


sys.exit(main())
