#!/usr/bin/python3
"""The live view of tessel-desktop-session as a person uses it: noVNC's page
in a real (headless) Chromium shows the desktop's own pixels, the same as
the helper's capture; the password is asked for and a wrong one refused; a
click through a view-only page never reaches the application, and with
--view-control it does; the servers listen where they were told; the
password is printed once and written nowhere in the clear; a taken port, a
Wayland session, wrong arguments and a missing program are refused before
anything starts, and a view that fails later ends the session; and stop
leaves nothing running.

Needs TESSEL_HELPER_BINARY (the helper, for its capture), Xvfb, openbox,
x11vnc, websockify, novnc, chromium, xdotool, xsetroot and GTK 4's Python
bindings.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
from browser_shot import Browser, StepFailed  # noqa: E402

SESSION = os.path.join(ROOT, "deploy", "tessel-desktop-session")
PATCH = os.path.join(ROOT, "tests", "apps", "colour_patch.py")
HELPER = os.environ.get("TESSEL_HELPER_BINARY", os.path.join(ROOT, "build", "tessel-computer-use-helper"))
SCREEN = (800, 600)
# Larger than the screen, so that noVNC shows it at one page pixel a screen
# pixel, centred at whole pixels.
PAGE = (1000, 760)
COLOUR = (0x20, 0x80, 0xC0)
# Where the patch goes: clear of noVNC's control bar and status banner.
PATCH_AT = (300, 200)

work = tempfile.mkdtemp(prefix="tessel-view-test-")
passed = 0
failures = 0


def check(what, condition):
    global passed, failures
    if condition:
        passed += 1
    else:
        failures += 1
        print("FAILED: " + what, file=sys.stderr, flush=True)
    return condition


def eventually(what, probe, timeout=60):
    """Polls until probe() returns something truthy, and returns it."""
    until = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > until:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.1)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(pid=None):
    """The (address, port) pairs that listen for TCP connections, from the
    kernel's tables (addresses as they write them: 0100007F is 127.0.0.1),
    of one process alone when given."""
    inodes = None
    if pid is not None:
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
    found = []
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as lines:
            for line in list(lines)[1:]:
                fields = line.split()
                address, port = fields[1].split(":")
                if fields[3] == "0A" and (inodes is None or fields[9] in inodes):
                    found.append((address, int(port, 16)))
    return found


def listeners(port):
    """The local addresses that listen on a TCP port."""
    return [address for address, bound in listening() if bound == port]


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def session(*arguments, env=None):
    return subprocess.run([SESSION, *arguments], capture_output=True, text=True, env=env, timeout=120)


def desktop_env(folder):
    env = dict(os.environ)
    with open(os.path.join(folder, "env")) as lines:
        for line in lines:
            name, _, value = line.strip().partition("=")
            env[name] = value.strip("'")
    return env


def helper_capture(env, path):
    subprocess.run([HELPER, "screenshot", path, "--max-long-edge", str(max(SCREEN))], env=env, check=True,
                   capture_output=True, timeout=60)
    return Image.open(path).convert("RGB")


def box_of(image, colour):
    """The bounding box of the pixels of exactly that colour, or None."""
    mask = Image.new("L", image.size)
    mask.putdata([255 if pixel == colour else 0 for pixel in image.getdata()])
    return mask.getbbox()


class Patch:
    """The colour patch on a desktop, moved to PATCH_AT, reporting its clicks."""

    def __init__(self, env, title):
        self.output = os.path.join(work, title.replace(" ", "-") + ".out")
        self.process = subprocess.Popen(["/usr/bin/python3", PATCH, "--clicks", "%02x%02x%02x" % COLOUR, title],
                                        env=env, stdout=open(self.output, "w"), stderr=subprocess.STDOUT)
        eventually("the patch to say ready", lambda: "ready" in self.text())
        subprocess.run(["xdotool", "search", "--sync", "--name", "^%s$" % title, "windowmove", str(PATCH_AT[0]),
                        str(PATCH_AT[1])], env=env, check=True, timeout=30)
        shot = os.path.join(work, "patch-placed.png")

        def placed():
            box = box_of(helper_capture(env, shot), COLOUR)
            return box if box and box[:2] == PATCH_AT else None
        self.box = eventually("the patch at %s in the helper's capture" % (PATCH_AT,), placed)

    def text(self):
        with open(self.output) as out:
            return out.read()

    def clicks(self):
        return [tuple(int(n) for n in match) for match in re.findall(r"^click (\d+) (\d+)$", self.text(), re.M)]

    def clicked_near(self, x, y):
        return any(abs(cx - x) <= 2 and abs(cy - y) <= 2 for cx, cy in self.clicks())

    def close(self):
        self.process.kill()
        self.process.wait()


class View:
    """noVNC's page for a session, connected with a password."""

    def __init__(self, browser, url):
        self.browser = browser
        # One page pixel a screen pixel; and the page itself takes input
        # (no view_only there), so that only the server stands between a
        # click and the desktop.
        url = url.replace("resize=scale", "resize=off").replace("&view_only=1", "")
        browser.open(url)
        browser.wait_for("document.querySelector('#noVNC_credentials_dlg.noVNC_open')")

    def log_in(self, password):
        self.browser.evaluate("(document.getElementById('noVNC_password_input').value = %s,"
                              " document.getElementById('noVNC_credentials_button').click(), true)"
                              % repr(password))

    def connect(self, password):
        self.log_in(password)
        self.browser.wait_for("document.documentElement.classList.contains('noVNC_connected')")
        # The banner that says what happened goes by itself; it covers the
        # top of the screen until then.
        self.browser.wait_for("!document.querySelector('#noVNC_status.noVNC_open')")
        self.origin = self.browser.evaluate(
            "(() => { const r = document.querySelector('#noVNC_container canvas').getBoundingClientRect();"
            " return [r.x, r.y, r.width, r.height]; })()")

    def shows(self, x, y, colour):
        """Waits until the page's canvas shows that colour at that screen point."""
        self.browser.wait_for(
            "(() => { const d = document.querySelector('#noVNC_container canvas').getContext('2d')"
            ".getImageData(%d, %d, 1, 1).data; return d[0] == %d && d[1] == %d && d[2] == %d; })()"
            % (x, y, *colour))

    def click(self, x, y):
        self.browser.click(self.origin[0] + x + 0.5, self.origin[1] + y + 0.5)


def input_settled(view, env):
    """Returns once x11vnc has read everything the page sent so far. The
    page asks for the next update of the screen only after drawing the last
    one, on the same connection as its input: an update showing a change
    made after another change was shown answers a request sent after the
    input, and x11vnc reads its client's messages in order."""
    for colour in ((0x10, 0x20, 0x30), (0x30, 0x20, 0x10)):
        subprocess.run(["xsetroot", "-solid", "#%02x%02x%02x" % colour], env=env, check=True, timeout=30)
        view.shows(SCREEN[0] - 20, SCREEN[1] - 20, colour)


def refusals():
    """What start refuses before anything starts."""
    bad = os.path.join(work, "bad")
    cases = [
        (["--view", "0"], 2, "--view takes a port number"),
        (["--view", "70000"], 2, "--view takes a port number"),
        (["--view=http"], 2, "--view takes a port number"),
        (["--view-control"], 2, "go with --view"),
        (["--view-password-file", "/nonexistent"], 2, "go with --view"),
        (["--view", "--view-listen", "bad address"], 2, "--view-listen takes an address"),
        (["--wayland", "--view"], 2, "x11vnc, reads X11 displays only"),
        (["--view", "--view-password-file", "/nonexistent/secret"], 1, "cannot read the view's password file"),
        (["--view", "--view-password-file", "/dev/null"], 1, "no password on its first line"),
    ]
    for arguments, status, said in cases:
        result = session("start", *arguments, bad)
        check("start %s fails with status %d (got %d: %s)" % (arguments, status, result.returncode, result.stderr),
              result.returncode == status)
        check("start %s says '%s' (%s)" % (arguments, said, result.stderr.strip()), said in result.stderr)
        check("start %s starts nothing" % arguments, not os.path.exists(os.path.join(bad, "xvfb.pid")))

    # A port something listens on already.
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        result = session("start", "--view", str(port), bad)
        check("a taken port fails the start (%d: %s)" % (result.returncode, result.stderr), result.returncode == 1)
        check("a taken port is named (%s)" % result.stderr.strip(), "port %d is taken" % port in result.stderr)
        check("a taken port starts nothing", not os.path.exists(os.path.join(bad, "xvfb.pid")))

    # A machine without x11vnc: every other program where it is.
    bin_dir = os.path.join(work, "bin")
    os.makedirs(bin_dir)
    for folder in ("/usr/sbin", "/usr/bin"):
        for name in os.listdir(folder):
            if name != "x11vnc" and not os.path.exists(os.path.join(bin_dir, name)):
                os.symlink(os.path.join(folder, name), os.path.join(bin_dir, name))
    result = session("start", "--view", str(free_port()), bad, env=dict(os.environ, PATH=bin_dir))
    check("a missing x11vnc fails the start (%d: %s)" % (result.returncode, result.stderr), result.returncode == 1)
    check("a missing x11vnc is named (%s)" % result.stderr.strip(), "missing x11vnc" in result.stderr)
    check("a missing x11vnc starts nothing", not os.path.exists(os.path.join(bad, "xvfb.pid")))


def holding(folder):
    """The processes with a file of the folder open: everything a session
    starts writes its log there."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink("/proc/%s/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith(folder + "/") and alive(int(pid)):
                with open("/proc/%s/cmdline" % pid, "rb") as cmdline:
                    found.append("%s %s" % (pid, cmdline.read().replace(b"\0", b" ").decode(errors="replace")))
                break
    return found


def late_failure():
    """A view that fails once the desktop is up (an address that is not
    this machine's to listen on) fails the start and ends the session."""
    folder = os.path.join(work, "late")
    result = session("start", "--size", "%dx%d" % SCREEN, "--view", str(free_port()), "--view-listen", "::2", folder)
    check("a view that cannot listen fails the start (%d: %s)" % (result.returncode, result.stderr),
          result.returncode == 1)
    check("the failure says why (%s)" % result.stderr.strip(),
          "websockify did not start" in result.stderr and "Cannot assign requested address" in result.stderr)
    check("the failed start leaves nothing running (%s)" % holding(folder), not holding(folder))
    check("the failed start leaves no pid behind", not [n for n in os.listdir(folder) if n.endswith(".pid")])
    session("stop", folder)


def session_pids(folder):
    pids = {}
    for name in os.listdir(folder):
        if name.endswith(".pid"):
            with open(os.path.join(folder, name)) as pid:
                pids[name] = int(pid.read())
    return pids


def stopped(folder, pids):
    result = session("stop", folder)
    check("stop succeeds (%s)" % result.stderr, result.returncode == 0)
    for name, pid in pids.items():
        check("stop ended %s (%d)" % (name, pid), not alive(pid))
    check("stop removed the password file", not os.path.exists(os.path.join(folder, "view.passwd")))
    check("stop leaves nothing of the session running (%s)" % holding(folder), not holding(folder))


def view_only():
    """A session whose view only watches, with a password of its own."""
    folder = os.path.join(work, "watch")
    port = free_port()
    result = session("start", "--size", "%dx%d" % SCREEN, "--view", str(port), folder)
    if not check("start --view succeeds (%d: %s)" % (result.returncode, result.stderr), result.returncode == 0):
        return
    try:
        with open(os.path.join(folder, "env")) as env_file:
            env_text = env_file.read()
        check("standard output is the environment, as without a view", result.stdout == env_text)
        url = re.search(r"watch the desktop at (\S+)", result.stderr)
        password = re.search(r"password \(shown this once\): (\S+)", result.stderr)
        if not check("the address and the password are printed (%s)" % result.stderr, url and password):
            return
        url, password = url.group(1), password.group(1)
        check("the address is the page on localhost, view only (%s)" % url,
              url == "http://127.0.0.1:%d/vnc.html?autoconnect=1&resize=scale&view_only=1" % port)
        check("the password is printed once", result.stderr.count(password) == 1)
        passwd = os.path.join(folder, "view.passwd")
        check("the password file is private (mode %o)" % (os.stat(passwd).st_mode & 0o777),
              os.stat(passwd).st_mode & 0o777 == 0o600)
        pids = session_pids(folder)
        written = []
        for name in os.listdir(folder):
            path = os.path.join(folder, name)
            if os.path.isfile(path):
                with open(path, "rb") as content:
                    if password.encode() in content.read():
                        written.append(name)
        for pid in pids.values():
            with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
                if password.encode() in cmdline.read():
                    written.append("the command line of %d" % pid)
        check("the password is in the clear nowhere in the session (%s)" % written, not written)
        check("the page listens on 127.0.0.1 alone (%s)" % listeners(port), listeners(port) == ["0100007F"])
        vnc = listening(pids["x11vnc.pid"])
        check("x11vnc listens on 127.0.0.1 alone (%s)" % vnc,
              len(vnc) == 1 and listeners(vnc[0][1]) == ["0100007F"])
        check("websockify listens on the page's port (%s)" % listening(pids["websockify.pid"]),
              listening(pids["websockify.pid"]) == [("0100007F", port)])

        env = desktop_env(folder)
        patch = Patch(env, "Watched patch")
        try:
            with Browser(*PAGE) as browser:
                wrong = View(browser, url)
                wrong.log_in("not" + password[:5])
                browser.wait_for("document.querySelector('#noVNC_status.noVNC_status_error')")
                check("a wrong password is refused",
                      "rejected" in browser.evaluate("document.getElementById('noVNC_status').textContent")
                      and not browser.evaluate("document.documentElement.classList.contains('noVNC_connected')"))

            with Browser(*PAGE) as browser:
                view = View(browser, url)
                view.connect(password)
                check("the canvas is the screen's size at one page pixel a pixel (%s)" % view.origin,
                      view.origin[2:] == list(SCREEN) and all(float(v).is_integer() for v in view.origin))
                x, y = patch.box[0] + 60, patch.box[1] + 50
                view.shows(x, y, COLOUR)
                # The same region, with the patch's edges and the desktop
                # around it, in the browser's screenshot and the helper's
                # capture.
                region = (patch.box[0] - 20, patch.box[1] - 20, patch.box[2] + 20, patch.box[3] + 20)
                seen = Image.open(_save(browser.screenshot(), "watch-page.png")).convert("RGB")
                captured = helper_capture(env, os.path.join(work, "watch-helper.png"))
                left, top = int(view.origin[0]), int(view.origin[1])
                shown = seen.crop((region[0] + left, region[1] + top, region[2] + left, region[3] + top))
                differing = sum(1 for a, b in zip(shown.getdata(), captured.crop(region).getdata()) if a != b)
                check("the page shows the region %s as the helper captures it (%d pixels differ)"
                      % (region, differing), differing == 0)

                # A click through the page, then one straight into the X
                # server once x11vnc has read the first: only the second
                # reaches the patch.
                view.click(x, y)
                input_settled(view, env)
                marker = (patch.box[0] + 150, patch.box[1] + 120)
                subprocess.run(["xdotool", "mousemove", str(marker[0]), str(marker[1]), "click", "1"], env=env,
                               check=True, timeout=30)
                eventually("the patch to report the click made in the X server",
                           lambda: patch.clicked_near(150, 120))
                check("a click through a view-only page does not reach the application (%s)" % patch.clicks(),
                      not patch.clicked_near(60, 50))
        finally:
            patch.close()
        stopped(folder, pids)
    finally:
        session("stop", folder)


def _save(data, name):
    path = os.path.join(work, name)
    with open(path, "wb") as out:
        out.write(data)
    return path


def in_control():
    """A session whose view takes input, its password from a file, its page
    on every interface."""
    folder = os.path.join(work, "control")
    secret = os.path.join(work, "secret")
    with open(secret, "w") as out:
        out.write("k8s-Secr\n")
    port = free_port()
    result = session("start", "--size", "%dx%d" % SCREEN, "--view", str(port), "--view-control",
                     "--view-listen", "0.0.0.0", "--view-password-file", secret, folder)
    if not check("start --view --view-control succeeds (%d: %s)" % (result.returncode, result.stderr),
                 result.returncode == 0):
        return
    try:
        check("a password from a file is not printed (%s)" % result.stderr, "k8s-Secr" not in result.stderr)
        url = re.search(r"watch the desktop at (\S+)", result.stderr)
        check("the address takes input (%s)" % result.stderr,
              url and url.group(1) == "http://127.0.0.1:%d/vnc.html?autoconnect=1&resize=scale" % port)
        check("the page listens on every interface (%s)" % listeners(port), listeners(port) == ["00000000"])
        pids = session_pids(folder)
        env = desktop_env(folder)
        patch = Patch(env, "Controlled patch")
        try:
            with Browser(*PAGE) as browser:
                view = View(browser, url.group(1))
                view.connect("k8s-Secr")
                x, y = patch.box[0] + 60, patch.box[1] + 50
                view.shows(x, y, COLOUR)
                view.click(x, y)
                eventually("the patch to report the click made through the page",
                           lambda: patch.clicked_near(60, 50))
                check("a click through a page in control reaches the application", patch.clicked_near(60, 50))
        finally:
            patch.close()
        stopped(folder, pids)
    finally:
        session("stop", folder)


def main():
    try:
        refusals()
        late_failure()
        view_only()
        in_control()
    except (AssertionError, StepFailed, subprocess.SubprocessError) as failure:
        check("the test ran to its end: %s" % failure, False)
    finally:
        if failures == 0:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept what the test saw in " + work, file=sys.stderr)
    print("%d passed, %d failed" % (passed, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
