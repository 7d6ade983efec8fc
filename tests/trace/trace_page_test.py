#!/usr/bin/python3
"""A recorded session's page, as a person opens it: the helper records a
scripted session on the demo scene with --trace, and headless Chromium
opens DIR/index.html from disk. The page must show the first step with the
picture taken before it (its pixels are the file's, the click's ring
included), step on with its buttons, say where a picture was dropped, load
nothing but files beside it, and show what applications and agents wrote
as text, never as markup."""
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageChops, ImageStat

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from browser_shot import Browser  # noqa: E402

HELPER = os.environ.get("TESSEL_HELPER_BINARY", os.path.join(ROOT, "build", "tessel-computer-use-helper"))
failures = []


def check(what, condition, detail=""):
    print(("ok   " if condition else "FAIL ") + what + (": " + detail if detail and not condition else ""))
    if not condition:
        failures.append(what)


def record(directory):
    """Runs a session on the demo scene; the first call is a click by point
    on its Save button, (245, 168) in points: the display's scale is 2 and
    the protocol's points are the screen's pixels."""
    requests = [
        {"id": 1, "method": "click", "params": {"target": {"kind": "point", "x": 490, "y": 336}}},
        {"id": 2, "method": "axTree"},
        {"id": 3, "method": "type", "params": {"text": "<b>bold</b> <img src=x onerror=\"document.title='owned'\">"}},
        {"id": 4, "method": "capture", "params": {"maxLongEdge": 720}},
        {"id": 5, "method": "key", "params": {"chord": "cmd+s"}},
    ]
    env = dict(os.environ, TESSEL_COMPUTER_USE_SCENE=os.path.join(ROOT, "examples", "scenes", "demo.json"))
    helper = subprocess.Popen([HELPER, "--trace", directory, "--trace-text"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    for request in requests:
        helper.stdin.write(json.dumps(request) + "\n")
        helper.stdin.flush()
        answer = json.loads(helper.stdout.readline())
        if request["method"] != "key":
            check("the helper answers %s" % request["method"], answer.get("ok") is True, json.dumps(answer)[:300])
    helper.stdin.close()
    check("the helper ends when its input does", helper.wait(timeout=60) == 0)


def main():
    directory = tempfile.mkdtemp(prefix="tessel-trace-page-")
    try:
        record(directory)
        records = [json.loads(line) for line in open(os.path.join(directory, "trace.jsonl"))]
        calls = [r for r in records if r["type"] == "call"]
        check("five calls recorded", len(calls) == 5, str(len(calls)))
        before_file = os.path.join(directory, calls[0]["pictures"]["before"])

        with Browser(1280, 900) as browser:
            url = "file://" + os.path.join(directory, "index.html")
            browser.open(url)
            browser.wait_for('document.body.dataset.step === "1" && document.querySelector("figure img") && '
                             'document.querySelector("figure img").complete && '
                             'document.querySelector("figure img").naturalWidth > 0', 30)
            title = browser.evaluate('document.querySelector("main h2").textContent')
            check("the page opens on the first step", title == "Step 1 \u00b7 click", title)
            caption = browser.evaluate('document.querySelector("main .captions").textContent')
            check("the step names the action and its place", caption.startswith("Clicking Save \u2014 TextPad at (245, 168) points"),
                  caption)

            # The picture before the click, as the page shows it: the file's
            # pixels at the size the page draws them, ring included.
            box = browser.evaluate('(() => { const r = document.querySelector("figure img").getBoundingClientRect();'
                                   ' return [r.left, r.top, r.width, r.height]; })()')
            shot = Image.open(io.BytesIO(browser.screenshot(os.path.join(directory, "page.png")))).convert("RGB")
            left, top, width, height = (int(round(v)) for v in box)
            check("the picture lies within the page's view", top + height <= shot.height and width > 200,
                  str(box))
            shown = shot.crop((left + 2, top + 2, left + width - 2, top + height - 2))
            # Where the scene shows no window the picture is transparent,
            # and the page white.
            picture = Image.open(before_file).convert("RGBA")
            picture = Image.alpha_composite(Image.new("RGBA", picture.size, "white"), picture).convert("RGB")
            expected = picture.resize((width, height), Image.LANCZOS)
            expected = expected.crop((2, 2, width - 2, height - 2))
            difference = ImageStat.Stat(ImageChops.difference(shown, expected)).mean
            check("the page shows the picture taken before the first step", max(difference) < 6,
                  "mean difference per channel %s" % difference)
            reds = sum(1 for r, g, b in shown.getdata() if r > 180 and g < 90 and b < 90)
            check("the click's ring shows on the page", reds > 10, str(reds))

            # Stepping on with the page's own button.
            browser.evaluate('document.getElementById("next").click()')
            browser.wait_for('document.body.dataset.step === "2"', 10)
            check("the next button shows the second step",
                  browser.evaluate('document.querySelector("main h2").textContent') == "Step 2 \u00b7 axTree")

            # What was typed is shown as it was, and runs nothing.
            browser.evaluate('document.getElementById("next").click()')
            browser.wait_for('document.body.dataset.step === "3"', 10)
            request = browser.evaluate('document.querySelectorAll("main pre")[0].textContent')
            check("typed markup is shown as text", "<b>bold</b>" in request, request)
            check("typed markup makes no element",
                  browser.evaluate('document.querySelectorAll("main b, main pre img").length') == 0)
            check("typed markup runs nothing", browser.evaluate("document.title") == "Session trace")

            # A picture dropped from disk is said to be dropped.
            os.remove(os.path.join(directory, calls[4]["pictures"]["after"]))
            browser.open(url + "?again#5")
            browser.wait_for('document.body.dataset.step === "5" && document.querySelector("main .absent")', 10)
            absent = browser.evaluate('document.querySelector("main .absent").textContent')
            check("a dropped picture is said to be dropped", "dropped" in absent, absent)

            sources = browser.evaluate('[...document.querySelectorAll("[src], [href]")].map(e => e.src || e.href)')
            check("the page loads only files beside it",
                  bool(sources) and all(s.startswith("file://" + directory + "/") for s in sources), str(sources))
            page = open(os.path.join(directory, "index.html")).read()
            check("the page names no address on a network", "http:" not in page and "https:" not in page)
    finally:
        if not failures:
            shutil.rmtree(directory, ignore_errors=True)
        else:
            print("kept for a look: " + directory)
    print("%d failed" % len(failures) if failures else "all passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
