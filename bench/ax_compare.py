#!/usr/bin/env python3
"""Side by side on a virtual desktop: the helper's "axTree" of a GTK3
application against a plain pyatspi walk reading the same attributes, and
the "axTreeDiff" unchanged verdict against a full read.

  bench/ax_compare.py [BUILD_DIR]
"""
import json, os, statistics, subprocess, sys, tempfile, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
state = tempfile.mkdtemp(prefix="tessel-axbench-")
env_text = subprocess.check_output([os.path.join(root, "scripts/virtual-desktop"), "start", state], text=True)
for line in env_text.splitlines():
    k, _, v = line.partition("=")
    os.environ[k] = v

def count(nodes):
    return sum(1 + count(n.get("children", [])) for n in nodes)

apps = []
try:
    targets = [("fixture app, 1500 rows", [os.path.join(build, "tests/fixture-app"), "--rows", "1500"])]
    if os.path.exists("/usr/bin/gtk3-widget-factory"):
        targets.append(("gtk3-widget-factory", ["/usr/bin/gtk3-widget-factory"]))
    helper = subprocess.Popen([os.path.join(build, "tessel-computer-use-helper")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
    ids = iter(range(1, 10**9))

    def ask(method, params):
        t0 = time.perf_counter()
        helper.stdin.write(json.dumps({"id": next(ids), "method": method, "params": params}) + "\n")
        helper.stdin.flush()
        answer = json.loads(helper.stdout.readline())
        elapsed = time.perf_counter() - t0
        assert answer["ok"], answer
        return elapsed, answer["result"]

    print(f"{'application':26} {'nodes':>6} {'helper ms':>10} {'pyatspi ms':>11} {'ratio':>6} "
          f"{'us/node':>8} {'unchanged ms':>13} {'vs read':>8}")
    for name, argv in targets:
        app = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        apps.append(app)
        time.sleep(3)
        ask("axTree", {"pid": app.pid})  # warm: the watcher starts, the application builds its objects
        reads = []
        for _ in range(5):
            elapsed, result = ask("axTree", {"pid": app.pid})
            reads.append(elapsed)
        nodes = count(result["nodes"])
        generation = result["generation"]
        verdicts = []
        for _ in range(20):
            time.sleep(0.1)  # past the grace period of the last read
            elapsed, diff = ask("axTreeDiff", {"pid": app.pid, "sinceGeneration": generation})
            if diff.get("unchanged"):
                verdicts.append(elapsed)
            else:
                generation = diff["generation"]
        walks = []
        walked = 0
        for _ in range(3):
            out = subprocess.check_output(["/usr/bin/python3", os.path.join(root, "bench/pyatspi_walk.py"),
                                           str(app.pid)], text=True, stderr=subprocess.DEVNULL).split()
            walked, seconds = int(out[0]), float(out[1])
            walks.append(seconds)
        ours = statistics.median(reads) * 1000
        theirs = statistics.median(walks) * 1000
        line = (f"{name:26} {nodes:6d} {ours:10.1f} {theirs:11.1f} {theirs / ours:5.1f}x "
                f"{ours * 1000 / max(nodes, 1):8.1f}")
        if verdicts:
            verdict = statistics.median(verdicts) * 1000
            line += f" {verdict:13.2f} {ours / verdict:7.0f}x"
        else:
            line += "  (it kept changing: no unchanged verdict in 20 tries)"
        print(line)
        if walked != nodes:
            print(f"  (pyatspi walked {walked} elements; the helper's tree holds {nodes}, capped at 3000)")
    helper.stdin.close()
    helper.wait(timeout=30)
finally:
    for app in apps:
        app.kill()
    subprocess.run([os.path.join(root, "scripts/virtual-desktop"), "stop", state])
