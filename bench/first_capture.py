"""A process's first capture against its warm ones, on a private X11
desktop with the GTK fixture application: six fresh helpers, each asked a
second after it starts (as a host starts its helper ahead of need) for one
capture and then two more. Medians of the first and of the faster warm one.

    /usr/bin/python3 bench/first_capture.py [BUILD_DIR] [--before DIR]"""
import os, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import Helper, VirtualDesktop, before_dir, build_dir  # noqa: E402

RUNS = 6


def measure(build):
    firsts, warms = [], []
    for _ in range(RUNS):
        helper = Helper(build)
        time.sleep(1.0)
        first, _ = helper.ask("capture", {"maxLongEdge": 1080})
        warm = min(helper.ask("capture", {"maxLongEdge": 1080})[0] for _ in range(2))
        firsts.append(first)
        warms.append(warm)
        helper.close()
    return statistics.median(firsts) * 1000, statistics.median(warms) * 1000


with VirtualDesktop("tessel-first-capture-"):
    app = subprocess.Popen([os.path.join(build_dir(), "tests/fixture-app")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(2)
    try:
        builds = [("this build", build_dir())] + ([("before", before_dir())] if before_dir() else [])
        print(f"{'build':12} {'first ms':>9} {'warm ms':>8} {'ratio':>6}  goal <= 1.2")
        for name, build in builds:
            first, warm = measure(build)
            print(f"{name:12} {first:9.1f} {warm:8.1f} {first / warm:6.2f}")
    finally:
        app.terminate()
