#!/usr/bin/python3
"""Drives a headless Chromium through the DevTools protocol: opens a page,
waits for a condition of the page's own, clicks, reads values and takes
screenshots, for tests that check what a person would see in a browser.

Command line: the steps run in the order they are given, after the page
has loaded (document.readyState "complete").

    browser_shot.py URL [--size WIDTHxHEIGHT] [--timeout SECONDS] STEP...

    --wait-js EXPR   evaluate the JavaScript expression EXPR (a promise is
                     awaited) until its value is truthy; past the timeout
                     (default 30 s, --timeout) exit with status 1, naming
                     the expression and its last value or exception
    --click X,Y      a left click (press and release) at the page's CSS
                     pixel X,Y, as a mouse would make it (moved there first)
    --eval-js EXPR   print EXPR's value as one line of JSON on stdout
    --out PNG        a screenshot of the page's viewport into PNG

    --size           the viewport, in CSS pixels at a device scale of 1, so
                     that one screenshot pixel is one CSS pixel (default
                     1280x800)

Exit status 0 when every step succeeded, 1 when a step failed (the reason
on stderr), 2 for wrong arguments. For example:

    browser_shot.py 'http://127.0.0.1:6080/vnc.html?autoconnect=1' \\
      --wait-js 'document.querySelector("canvas")' --out page.png

As a module (from the same folder), the same steps as methods:

    from browser_shot import Browser, StepFailed
    with Browser(width=1280, height=800) as browser:
        browser.open(url)                    # returns once loaded
        browser.wait_for(expr, timeout=30)   # its truthy value; StepFailed
        browser.evaluate(expr)               # its value; StepFailed on an exception
        browser.click(x, y)
        browser.screenshot(path)             # also returns the PNG's bytes

Chromium runs with a profile of its own in a temporary folder, without a
sandbox when run as root (Chromium refuses root otherwise), and is ended
with its whole process group when the Browser closes.
"""
import argparse
import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import websocket


class StepFailed(Exception):
    pass


def chromium_binary():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    raise StepFailed("no Chromium found (install chromium)")


class Browser:
    def __init__(self, width=1280, height=800, binary=None):
        self.width, self.height = width, height
        self.profile = tempfile.mkdtemp(prefix="browser-shot-")
        arguments = [
            binary or chromium_binary(), "--headless", "--disable-gpu", "--no-first-run",
            "--no-default-browser-check", "--disable-dev-shm-usage", "--password-store=basic",
            "--hide-scrollbars", "--force-device-scale-factor=1", "--window-size=%d,%d" % (width, height),
            "--user-data-dir=" + self.profile, "--remote-debugging-port=0", "about:blank",
        ]
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")
        self.log = open(os.path.join(self.profile, "chromium.log"), "wb")
        # A process group of its own: closing ends the renderers and helpers
        # Chromium started, and nothing else.
        self.process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        self.socket = None
        self.next_id = 0
        self.session = None
        try:
            self._connect()
        except BaseException:
            self.close()
            raise

    def _connect(self):
        # Chromium writes the port it took, and the browser's path, to this
        # file once it listens.
        active = os.path.join(self.profile, "DevToolsActivePort")
        until = time.monotonic() + 60
        while not (os.path.exists(active) and len(open(active).read().splitlines()) >= 2):
            if self.process.poll() is not None:
                raise StepFailed("Chromium ended at once (status %s): %s" % (self.process.returncode, self._log_tail()))
            if time.monotonic() > until:
                raise StepFailed("Chromium did not open its DevTools port: " + self._log_tail())
            time.sleep(0.05)
        port, path = open(active).read().splitlines()[:2]
        self.socket = websocket.create_connection("ws://127.0.0.1:%s%s" % (port, path), timeout=60,
                                                  suppress_origin=True)
        target = self.command("Target.createTarget", {"url": "about:blank"}, session=False)["targetId"]
        self.session = self.command("Target.attachToTarget", {"targetId": target, "flatten": True},
                                    session=False)["sessionId"]
        self.command("Emulation.setDeviceMetricsOverride",
                     {"width": self.width, "height": self.height, "deviceScaleFactor": 1, "mobile": False})

    def _log_tail(self):
        self.log.flush()
        with open(self.log.name, "rb") as log:
            return log.read()[-2000:].decode(errors="replace")

    def command(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.socket.send(json.dumps(message))
        while True:
            reply = json.loads(self.socket.recv())
            if reply.get("id") != self.next_id:
                continue  # an event, or another session's
            if "error" in reply:
                raise StepFailed("%s: %s" % (method, reply["error"].get("message", reply["error"])))
            return reply.get("result", {})

    def evaluate(self, expression):
        result = self.command("Runtime.evaluate",
                              {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise StepFailed("%s threw %s" % (expression, text))
        return result["result"].get("value")

    def wait_for(self, expression, timeout=30):
        until = time.monotonic() + timeout
        last = None
        # Truthy as JavaScript says: an element found is truthy there, yet
        # comes over the wire as an empty object.
        probe = "(async () => { const v = await (%s); return [!!v, v]; })()" % expression
        while True:
            try:
                truthy, value = self.evaluate(probe)
                if truthy:
                    return value
                last = "the value %s" % json.dumps(value)
            except StepFailed as failure:
                last = str(failure)
            if time.monotonic() > until:
                raise StepFailed("%s did not become true within %g s: last %s" % (expression, timeout, last))
            time.sleep(0.05)

    def open(self, url, timeout=30):
        result = self.command("Page.navigate", {"url": url})
        if result.get("errorText"):
            raise StepFailed("%s: %s" % (url, result["errorText"]))
        self.wait_for("document.readyState === 'complete' && location.href !== 'about:blank'", timeout)

    def click(self, x, y):
        for kind, buttons in (("mouseMoved", 0), ("mousePressed", 1), ("mouseReleased", 0)):
            event = {"type": kind, "x": x, "y": y, "buttons": buttons}
            if kind != "mouseMoved":
                event.update(button="left", clickCount=1)
            self.command("Input.dispatchMouseEvent", event)

    def screenshot(self, path=None):
        data = base64.b64decode(self.command("Page.captureScreenshot", {"format": "png"})["data"])
        if path:
            with open(path, "wb") as out:
                out.write(data)
        return data

    def close(self):
        if self.socket:
            try:
                self.socket.send(json.dumps({"id": 0, "method": "Browser.close"}))
            except Exception:
                pass
            self.socket.close()
            self.socket = None
        if self.process.poll() is None:
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


class Step(argparse.Action):
    """Keeps the steps in the order given, whatever their kind."""

    def __call__(self, parser, namespace, value, option=None):
        namespace.steps.append((self.dest, value))


def size(text):
    try:
        width, height = (int(part) for part in text.split("x"))
        return width, height
    except ValueError:
        raise argparse.ArgumentTypeError("WIDTHxHEIGHT, for example 1280x800")


def point(text):
    try:
        x, y = (float(part) for part in text.split(","))
        return x, y
    except ValueError:
        raise argparse.ArgumentTypeError("X,Y, for example 100,40")


def main():
    parser = argparse.ArgumentParser(description="Open a page in headless Chromium and run steps on it.")
    parser.add_argument("url")
    parser.add_argument("--size", type=size, default=(1280, 800))
    parser.add_argument("--timeout", type=float, default=30)
    parser.set_defaults(steps=[])
    parser.add_argument("--wait-js", dest="wait", action=Step, metavar="EXPR")
    parser.add_argument("--click", dest="click", action=Step, type=point, metavar="X,Y")
    parser.add_argument("--eval-js", dest="eval", action=Step, metavar="EXPR")
    parser.add_argument("--out", dest="out", action=Step, metavar="PNG")
    options = parser.parse_args()
    try:
        with Browser(*options.size) as browser:
            browser.open(options.url, options.timeout)
            for kind, value in options.steps:
                if kind == "wait":
                    browser.wait_for(value, options.timeout)
                elif kind == "click":
                    browser.click(*value)
                elif kind == "eval":
                    print(json.dumps(browser.evaluate(value)), flush=True)
                else:
                    browser.screenshot(value)
    except StepFailed as failure:
        print("browser_shot: %s" % failure, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
