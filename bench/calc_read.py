#!/usr/bin/env python3
"""LibreOffice Calc with its default sheet on a virtual desktop: the
helper's "axTree" (median of reads; the sheet claims two billion cells and
makes each on demand) and how soon a plain accessibility client gets an
answer from Calc right after each read. With --before, a second build reads
too, the reads taking turns (a build that leaves Calc busy shows it here).

  bench/calc_read.py [BUILD_DIR] [--before DIR]
"""
import os, statistics, subprocess, tempfile, time

from desktop_bench import Helper, VirtualDesktop, build_dir, before_dir

READS = 5
PLAIN = """
import pyatspi, sys, time
t = time.time()
for a in pyatspi.Registry.getDesktop(0):
    if a is not None and a.get_process_id() == int(sys.argv[1]):
        a[0].name
        print(time.time() - t)
        break
"""

build = build_dir()
before = before_dir()
with VirtualDesktop("tessel-calcbench-"):
    profile = tempfile.mkdtemp(prefix="tessel-calcbench-profile-")
    calc = subprocess.Popen(["localc", "--norestore", "--nologo", f"-env:UserInstallation=file://{profile}"],
                            env=dict(os.environ, SAL_USE_VCLPLUGIN="gtk3"),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        helpers = [("after", Helper(build))] + ([("before", Helper(before))] if before else [])
        pid = None
        for _ in range(120):
            _, apps = helpers[0][1].ask("listApps")
            pid = next((a["pid"] for a in apps["result"] if a["name"] == "LibreOffice Calc"), None)
            if pid:
                break
            time.sleep(0.5)
        time.sleep(3)
        rows = {}
        for label, helper in helpers:
            reads, plain, failed, nodes = [], [], 0, 0
            for _ in range(READS):
                t0 = time.perf_counter()
                try:
                    _, answer = helper.ask("axTree", {"pid": pid})
                    reads.append(time.perf_counter() - t0)
                    nodes = answer["result"]["nodes"]
                except AssertionError:
                    failed += 1
                out = subprocess.run(["/usr/bin/python3", "-c", PLAIN, str(pid)], capture_output=True, text=True,
                                     timeout=120).stdout.strip()
                plain.append(float(out) if out else float("nan"))
            rows[label] = (reads, plain, failed)
        print(f"{'build':8} {'read ms (median)':>17} {'failed':>7} {'plain client after, ms (median, max)':>38}")
        for label, (reads, plain, failed) in rows.items():
            r = f"{statistics.median(reads) * 1000:.0f}" if reads else "-"
            print(f"{label:8} {r:>17} {failed:7d} {statistics.median(plain) * 1000:>25.0f} {max(plain) * 1000:>12.0f}")
        for _, helper in helpers:
            helper.close()
    finally:
        calc.kill()
