"""The Wayland desktop against the X11 one, the same application on each:
a full tree read of GTK 3's widget factory, a 1920x1080 capture, and a
click at a point (a double click, which is always synthesized: the pointer
moves, presses and releases twice). Medians of repeated runs, side by side,
with the ratio the Wayland desktop must stay within.

    /usr/bin/python3 bench/wayland_compare.py [BUILD_DIR]

Starts a private X11 desktop (scripts/virtual-desktop) and a private headless
sway (deploy/tessel-desktop-session --wayland), one after the other."""
import os, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import ROOT, Helper, build_dir, find_labelled  # noqa: E402

build = build_dir()
SESSION = os.path.join(ROOT, "deploy/tessel-desktop-session")
RUNS = 15


def measure():
    """Medians (ms) of the three operations on the desktop this process
    points at."""
    factory = subprocess.Popen(["gtk3-widget-factory"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    app = subprocess.Popen([os.path.join(build, "tests/fixture-app"), "--rows", "5"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)
    helper = Helper(build)
    try:
        out = {}
        helper.ask("axTree", {"pid": factory.pid, "maxDepth": 40})  # the first read meets the application
        out["tree read (widget factory)"] = statistics.median(
            helper.ask("axTree", {"pid": factory.pid, "maxDepth": 40})[0] for _ in range(RUNS)) * 1000
        helper.ask("capture", {"maxLongEdge": 1920})
        out["capture 1920x1080"] = statistics.median(
            helper.ask("capture", {"maxLongEdge": 1920})[0] for _ in range(RUNS)) * 1000
        _, tree = helper.ask("axTree", {"pid": app.pid})
        frame = find_labelled(tree["result"]["nodes"], "Reset")["frame"]
        point = {"kind": "point", "x": frame["x"] + frame["width"] / 2, "y": frame["y"] + frame["height"] / 2}
        out["click (double, synthesized)"] = statistics.median(
            helper.ask("click", {"target": point, "clickCount": 2})[0] for _ in range(RUNS)) * 1000
        return out
    finally:
        helper.close()
        for p in (factory, app):
            p.terminate()
            p.wait()


def on(start, stop):
    state = tempfile.mkdtemp(prefix="tessel-bench-")
    saved = dict(os.environ)
    env = subprocess.check_output([*start, state], text=True)
    try:
        for line in env.splitlines():
            key, _, value = line.partition("=")
            os.environ[key] = value
        return measure()
    finally:
        subprocess.run([*stop, state], stdout=subprocess.DEVNULL)
        os.environ.clear()
        os.environ.update(saved)


x11 = on([os.path.join(ROOT, "scripts/virtual-desktop"), "start"], [os.path.join(ROOT, "scripts/virtual-desktop"), "stop"])
os.environ.pop("DISPLAY", None)
wayland = on([SESSION, "start", "--wayland"], [SESSION, "stop"])

goals = {"tree read (widget factory)": 1.2, "capture 1920x1080": 1.5, "click (double, synthesized)": 1.5}
print(f"{'operation':32} {'X11 ms':>9} {'Wayland ms':>11} {'ratio':>6}  goal")
for name, goal in goals.items():
    ratio = wayland[name] / x11[name]
    print(f"{name:32} {x11[name]:9.1f} {wayland[name]:11.1f} {ratio:6.2f}  <= {goal} {'ok' if ratio <= goal else 'MISSED'}")
