#!/usr/bin/env python3
"""Side by side on a virtual desktop: the helper's "axTree" of an
application against a plain pyatspi walk reading the same attributes, and
the "axTreeDiff" unchanged verdict against a full read. With --before, a
second build (say of the main line) reads the same application instance in
the same run, its reads taking turns with this build's.

  bench/ax_compare.py [BUILD_DIR] [--before DIR]

Per application: the median read of each helper and of pyatspi, the
application calls each helper makes per element (counted under strace, in
a run of its own), and each helper's CPU per element read.
"""
import os, statistics, subprocess, time

from desktop_bench import ROOT as root, Helper, VirtualDesktop, build_dir, before_dir
from dbus_calls import CountingHelper

build = build_dir()
before = before_dir()
READS = 5

def cpu(pid):
    """Seconds of CPU a process (all its threads) has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

def count(nodes):
    return sum(1 + count(n.get("children", [])) for n in nodes)

def calls_per_element(directory, pid, nodes):
    """Application calls per element of one warm read, under strace."""
    counting = CountingHelper(directory)
    try:
        counting.ask("axTree", {"pid": pid})  # warm: routes, toolkits, names
        t0 = time.time()
        counting.ask("axTree", {"pid": pid})
        t1 = time.time()
        time.sleep(0.5)  # strace writes its last lines
        return counting.calls_between(t0, t1) / max(nodes, 1)
    finally:
        counting.close()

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
        helpers = [("after", build)] + ([("before", before)] if before else [])
        running = {label: Helper(directory) for label, directory in helpers}

        table = []
        for name, argv in targets:
            app = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            apps.append(app)
            time.sleep(3)
            for helper in running.values():
                helper.ask("axTree", {"pid": app.pid})  # warm: the watcher starts, the application builds its objects
            # Reads and walks take turns, so that a busy moment of the
            # machine weighs on both sides alike.
            reads = {label: [] for label in running}
            helper_cpu = {label: 0.0 for label in running}
            walks, walked = [], 0
            for _ in range(READS):
                for label, helper in running.items():
                    spent = cpu(helper.process.pid)
                    elapsed, _ = helper.ask("axTree", {"pid": app.pid})
                    helper_cpu[label] += cpu(helper.process.pid) - spent
                    reads[label].append(elapsed)
                out = subprocess.check_output(["/usr/bin/python3", os.path.join(root, "bench/pyatspi_walk.py"),
                                               str(app.pid)], text=True, stderr=subprocess.DEVNULL).split()
                walked, seconds = int(out[0]), float(out[1])
                walks.append(seconds)
            row = {"name": name, "pyatspi": statistics.median(walks) * 1000, "walked": walked}
            for label, helper in running.items():
                _, answer = helper.ask("axTree", {"pid": app.pid})  # the baseline the verdicts compare with
                nodes = count(answer["result"]["nodes"])
                generation = answer["result"]["generation"]
                verdicts = []
                for _ in range(20):
                    time.sleep(0.1)  # past the grace period of the last read
                    elapsed, diff = helper.ask("axTreeDiff", {"pid": app.pid, "sinceGeneration": generation})
                    if diff["result"].get("unchanged"):
                        verdicts.append(elapsed)
                    else:
                        generation = diff["result"]["generation"]
                row[label] = {
                    "nodes": nodes,
                    "ms": statistics.median(reads[label]) * 1000,
                    "cpu_us": helper_cpu[label] / READS * 1e6 / max(nodes, 1),
                    "verdict": statistics.median(verdicts) * 1000 if verdicts else None,
                }
            for label, directory in helpers:
                row[label]["calls"] = calls_per_element(directory, app.pid, row[label]["nodes"])
            table.append(row)
            app.kill()

        labels = list(running)
        print(f"{'application':26} {'nodes':>6} " + " ".join(f"{l + ' ms':>10}" for l in labels) +
              f" {'pyatspi ms':>11} " + " ".join(f"{'vs py ' + l:>13}" for l in labels) +
              " " + " ".join(f"{'calls/el ' + l:>15}" for l in labels) +
              " " + " ".join(f"{'cpu us/el ' + l:>16}" for l in labels) +
              " " + " ".join(f"{'unchanged ' + l:>16}" for l in labels))
        for row in table:
            r = [row[l] for l in labels]
            line = (f"{row['name']:26} {r[0]['nodes']:6d} " + " ".join(f"{x['ms']:10.1f}" for x in r) +
                    f" {row['pyatspi']:11.1f} " + " ".join(f"{row['pyatspi'] / x['ms']:12.1f}x" for x in r) +
                    " " + " ".join(f"{x['calls']:15.2f}" for x in r) +
                    " " + " ".join(f"{x['cpu_us']:16.1f}" for x in r) +
                    " " + " ".join(f"{x['verdict']:14.2f}ms" if x["verdict"] is not None else f"{'(changing)':>16}"
                                   for x in r))
            print(line)
            if any(x["nodes"] != r[0]["nodes"] for x in r):
                print("  (the builds' trees differ in size: " + ", ".join(f"{l} {row[l]['nodes']}" for l in labels) + ")")
            if row["walked"] != r[0]["nodes"]:
                print(f"  (pyatspi walked {row['walked']} elements; the helper's tree holds {r[0]['nodes']}, capped at 3000)")
        for helper in running.values():
            helper.close()
    finally:
        for app in apps:
            app.kill()
