#!/usr/bin/env python3
"""Side by side on a virtual desktop: the helper's "axTree" of a GTK3
application against a plain pyatspi walk reading the same attributes, and
the "axTreeDiff" unchanged verdict against a full read.

  bench/ax_compare.py [BUILD_DIR]
"""
import os, statistics, subprocess, time

from desktop_bench import ROOT as root, Helper, VirtualDesktop, build_dir

build = build_dir()

def cpu(pid):
    """Seconds of CPU a process (all its threads) has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def count(nodes):
    return sum(1 + count(n.get("children", [])) for n in nodes)

apps = []
with VirtualDesktop("tessel-axbench-"):
    try:
        fixture = os.path.join(build, "tests/fixture-app")
        # One list of 1500 rows, and the same rows in 30 lists of 50: GTK 3
        # finds a container's child by listing all its children, so the
        # application's cost of enumerating the one long list grows with
        # the square of its length, which every structure count pays.
        targets = [("fixture app, 1500 rows", [fixture, "--rows", "1500"]),
                   ("fixture app, 30 x 50 rows", [fixture, "--rows", "1500", "--sections", "30"]),
                   # Scaled by its toolkit: every extent is placed through
                   # the application's learned scale.
                   ("same at GDK_SCALE=2", ["env", "GDK_SCALE=2", fixture, "--rows", "1500", "--sections", "30"])]
        if os.path.exists("/usr/bin/gtk3-widget-factory"):
            targets.append(("gtk3-widget-factory", ["/usr/bin/gtk3-widget-factory"]))
        if os.path.exists("/usr/bin/gnome-calculator"):  # GTK 4: no Collection, no direct socket
            targets.append(("gnome-calculator (GTK 4)", ["/usr/bin/gnome-calculator"]))
            targets.append(("same at GDK_SCALE=2", ["env", "GDK_SCALE=2", "/usr/bin/gnome-calculator"]))
        helper = Helper(build)

        def ask(method, params):
            elapsed, answer = helper.ask(method, params)
            return elapsed, answer["result"]

        print(f"{'application':26} {'nodes':>6} {'helper ms':>10} {'pyatspi ms':>11} {'ratio':>6} "
              f"{'us/node':>8} {'unchanged ms':>13} {'vs read':>8}")
        for name, argv in targets:
            app = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            apps.append(app)
            time.sleep(3)
            ask("axTree", {"pid": app.pid})  # warm: the watcher starts, the application builds its objects
            # Reads and walks take turns, so that a busy moment of the
            # machine weighs on both sides alike.
            reads, walks = [], []
            walked = 0
            helperCpu = appCpu = 0.0
            for _ in range(5):
                before = cpu(helper.process.pid), cpu(app.pid)
                elapsed, result = ask("axTree", {"pid": app.pid})
                helperCpu += cpu(helper.process.pid) - before[0]
                appCpu += cpu(app.pid) - before[1]
                reads.append(elapsed)
                out = subprocess.check_output(["/usr/bin/python3", os.path.join(root, "bench/pyatspi_walk.py"),
                                               str(app.pid)], text=True, stderr=subprocess.DEVNULL).split()
                walked, seconds = int(out[0]), float(out[1])
                walks.append(seconds)
            elapsed, result = ask("axTree", {"pid": app.pid})  # the baseline the verdicts compare with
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
            print(f"  (CPU per read: the helper {helperCpu / 5 * 1000:.0f} ms, the application {appCpu / 5 * 1000:.0f} ms)")
            if walked != nodes:
                print(f"  (pyatspi walked {walked} elements; the helper's tree holds {nodes}, capped at 3000)")
        helper.close()
    finally:
        for app in apps:
            app.kill()
