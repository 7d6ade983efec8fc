#!/usr/bin/env python3
"""How a read's cost grows with the size of a GTK 3 list, side by side on a
virtual desktop: the fixture at 250, 1,000 and 4,000 rows, the helper's
"axTree" (median of reads), its cost per node, a plain pyatspi walk of the
same application, and the "axTreeDiff" unchanged verdict. With --before, a
second build reads the same application in the same run, the reads taking
turns. --busy keeps both cores busy with two spinning processes meanwhile
(reads that pyatspi completes must complete).

  bench/ax_scaling.py [BUILD_DIR] [--before DIR] [--busy] [--rows 250,1000,4000]
"""
import os, statistics, subprocess, sys, time

from desktop_bench import ROOT as root, Helper, VirtualDesktop, build_dir, before_dir

READS = 5
busy = "--busy" in sys.argv
if busy:
    sys.argv.remove("--busy")
rows_list = [250, 1000, 4000]
for i, a in enumerate(sys.argv):
    if a == "--rows":
        rows_list = [int(x) for x in sys.argv[i + 1].split(",")]
        del sys.argv[i:i + 2]
        break
build = build_dir()
before = before_dir()


def count(nodes):
    return sum(1 + count(n.get("children", [])) for n in nodes)


def ask(helper, method, params):
    """(seconds, response); a failed read is kept as its error code."""
    t0 = time.perf_counter()
    try:
        _, answer = helper.ask(method, params)
    except AssertionError as failed:
        return time.perf_counter() - t0, {"error": str(failed)}
    return time.perf_counter() - t0, answer


spinners = []
apps = []
with VirtualDesktop("tessel-axscaling-"):
    try:
        if busy:
            spinners = [subprocess.Popen(["/usr/bin/python3", "-c", "while True: pass"]) for _ in range(2)]
        fixture = os.path.join(build, "tests/fixture-app")
        helpers = [("after", build)] + ([("before", before)] if before else [])
        running = {label: Helper(directory) for label, directory in helpers}
        table = []
        for rows in rows_list:
            app = subprocess.Popen([fixture, "--rows", str(rows)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            apps.append(app)
            time.sleep(3)
            for helper in running.values():
                ask(helper, "axTree", {"pid": app.pid})  # warm
            reads = {label: [] for label in running}
            failures = {label: 0 for label in running}
            nodes = {label: 0 for label in running}
            walks, walked = [], 0
            for _ in range(READS):
                for label, helper in running.items():
                    elapsed, answer = ask(helper, "axTree", {"pid": app.pid})
                    if "result" in answer:
                        reads[label].append(elapsed)
                        nodes[label] = count(answer["result"]["nodes"])
                    else:
                        failures[label] += 1
                out = subprocess.run(["/usr/bin/python3", os.path.join(root, "bench/pyatspi_walk.py"), str(app.pid)],
                                     capture_output=True, text=True, timeout=600).stdout.split()
                if out:
                    walked, seconds = int(out[0]), float(out[1])
                    walks.append(seconds)
            row = {"rows": rows, "pyatspi": statistics.median(walks) * 1000 if walks else None, "walked": walked}
            for label, helper in running.items():
                verdicts = []
                _, answer = ask(helper, "axTree", {"pid": app.pid})
                generation = answer.get("result", {}).get("generation")
                for _ in range(10 if generation else 0):
                    time.sleep(0.1)
                    elapsed, diff = ask(helper, "axTreeDiff", {"pid": app.pid, "sinceGeneration": generation})
                    if diff.get("result", {}).get("unchanged"):
                        verdicts.append(elapsed)
                    elif "result" in diff:
                        generation = diff["result"]["generation"]
                ms = statistics.median(reads[label]) * 1000 if reads[label] else None
                row[label] = {"nodes": nodes[label], "ms": ms, "failed": failures[label],
                              "per_node_us": ms * 1000 / nodes[label] if ms and nodes[label] else None,
                              "verdict": statistics.median(verdicts) * 1000 if verdicts else None}
            table.append(row)
            app.kill()
        labels = list(running)
        print(("both cores busy\n" if busy else "") +
              f"{'rows':>6} {'pyatspi ms':>11} {'walked':>7} " + " ".join(
                  f"{l + ' nodes':>13} {l + ' ms':>10} {'us/node':>8} {'vs py':>6} {'verdict ms':>10} {'failed':>6}" for l in labels))
        first = table[0]
        for row in table:
            line = f"{row['rows']:6d} " + (f"{row['pyatspi']:11.1f}" if row["pyatspi"] else f"{'-':>11}") + f" {row['walked']:7d} "
            for l in labels:
                x = row[l]
                fmt = lambda v, f: (f % v) if v is not None else "-"
                vs = row["pyatspi"] / x["ms"] if x["ms"] and row["pyatspi"] else None
                line += (f"{x['nodes']:13d} {fmt(x['ms'], '%.1f'):>10} {fmt(x['per_node_us'], '%.1f'):>8} "
                         f"{fmt(vs, '%.1fx'):>6} {fmt(x['verdict'], '%.2f'):>10} {x['failed']:6d} ")
            print(line)
        for l in labels:
            a, b = first[l]["per_node_us"], table[-1][l]["per_node_us"]
            if a and b:
                print(f"{l}: cost per node grows {b / a:.2f}x from {first['rows']} to {table[-1]['rows']} rows")
        for helper in running.values():
            helper.close()
    finally:
        for p in apps + spinners:
            p.kill()
