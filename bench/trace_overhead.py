"""What a session trace costs an action, on a private X11 desktop with the
GTK fixture application: the same clicks (by ref, through accessibility)
and pointer moves (synthesized), with and without --trace, beside the time
of a capture. A traced action pays for grabbing the pixels before it (the
picture after it is grabbed once its answer is written, and everything
else happens on the trace's own thread), so the difference should stay
within one capture.

    /usr/bin/python3 bench/trace_overhead.py [BUILD_DIR]"""
import os, shutil, statistics, subprocess, sys, tempfile, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import Helper, VirtualDesktop, build_dir  # noqa: E402

ROUNDS = 20


def first_button(nodes):
    for node in nodes:
        if node.get("role") == "button" and node.get("ref"):
            return node["ref"]
        found = first_button(node.get("children", []))
        if found:
            return found
    return None


def measure(build, arguments):
    helper = Helper(build, arguments=arguments)
    time.sleep(1.0)
    tree = helper.ask("axTree")[1]["result"]
    button = first_button(tree["nodes"])
    clicks, moves, captures = [], [], []
    for i in range(ROUNDS):
        clicks.append(helper.ask("click", {"target": {"kind": "ref", "ref": button}})[0])
        moves.append(helper.ask("mouseMove", {"target": {"kind": "point", "x": 300 + i, "y": 300}})[0])
        captures.append(helper.ask("capture", {"maxLongEdge": 1080})[0])
    helper.close()
    return [statistics.median(v) * 1000 for v in (clicks, moves, captures)]


with VirtualDesktop("tessel-trace-overhead-"):
    app = subprocess.Popen([os.path.join(build_dir(), "tests/fixture-app")], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(2)
    trace = tempfile.mkdtemp(prefix="tessel-trace-bench-")
    try:
        plain = measure(build_dir(), [])
        traced = measure(build_dir(), ["--trace", trace])
        print(f"median of {ROUNDS}, ms       {'plain':>8} {'traced':>8} {'added':>8}")
        for name, a, b in zip(["click by ref", "pointer move"], plain, traced):
            print(f"{name:22} {a:8.1f} {b:8.1f} {b - a:8.1f}")
        print(f"{'capture (1080)':22} {plain[2]:8.1f} {traced[2]:8.1f}    goal: added <= a capture")
    finally:
        app.terminate()
        shutil.rmtree(trace, ignore_errors=True)
