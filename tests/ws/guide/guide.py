"""Runs README's browser example, exactly as README shows it, in headless Chromium and prints
one JSON line: what the example logged, and its WebSocket's state and subprotocol at the end.
   guide.py README.md
The example is README's one code block marked ```js; its page is made here, with console.log
recorded. Exit status 2 when Chromium cannot be started, 3 when README has no such block."""
import json
import pathlib
import re
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "daemon"))
import chromium  # noqa: E402  (the browser test's DevTools driver)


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
    with tempfile.TemporaryDirectory(prefix="vq-guide-") as tmp:
        page = pathlib.Path(tmp, "guide.html")
        page.write_text('<!DOCTYPE html>\n<meta charset="utf-8">\n<title>guide</title>\n'
                        f"<script>\n{RECORDER}\n</script>\n<script>\n{code}</script>\n")
        try:
            # The example's script exists once the page has loaded.
            browser, session = chromium.open_page(page.as_uri(), "typeof ws", "object")
        except chromium.NoBrowser as e:
            print(e, file=sys.stderr)
            return 2
        try:
            result = browser.call("Runtime.evaluate", {"expression": OUTCOME, "awaitPromise": True,
                                                       "returnByValue": True}, session)
            if "exceptionDetails" in result:
                print(json.dumps({"error": str(result["exceptionDetails"])}))
            else:
                print(json.dumps(result["result"]["value"]), flush=True)
        finally:
            browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
