#!/usr/bin/env python3
"""What an action's effect evidence costs, side by side with a build that
answers actions without it (--before DIR), on the GTK fixture of a virtual
desktop: the median time of an action whose application does not change
(a key the application ignores), of a press that changes it, and of the
older build's same action followed by the tree read an agent needed to
learn what happened.

  bench/action_effect.py [BUILD_DIR] --before DIR
"""
import os, statistics, subprocess, sys, time

from desktop_bench import Helper, VirtualDesktop, build_dir, before_dir

RUNS = 15
build = build_dir()
before = before_dir()
if not before:
    sys.exit("give --before DIR: a build without effect evidence, to compare with")


def refs_of(answer):
    refs = {}

    def walk(nodes):
        for n in nodes:
            refs.setdefault((n["role"], n.get("label")), n["ref"])
            walk(n.get("children", []))

    walk(answer["result"]["nodes"])
    return refs


with VirtualDesktop("tessel-effect-"):
    fixture = os.path.join(build, "tests/fixture-app")
    app = subprocess.Popen([fixture], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(3)
    try:
        helpers = {"after": Helper(build), "before": Helper(before)}
        refs = {label: refs_of(h.ask("axTree", {"pid": app.pid})[1]) for label, h in helpers.items()}
        times = {(label, what): [] for label in helpers for what in ("idle key", "press", "press + read")}
        for _ in range(RUNS):
            for label, h in helpers.items():  # taking turns
                press = {"target": {"kind": "ref", "ref": refs[label][("button", "Press me")]}}
                times[(label, "idle key")].append(h.ask("key", {"chord": "escape"})[0])
                times[(label, "press")].append(h.ask("click", press)[0])
                t0 = time.perf_counter()
                h.ask("click", press)
                h.ask("axTree", {"pid": app.pid})
                times[(label, "press + read")].append(time.perf_counter() - t0)
        ms = {k: statistics.median(v) * 1000 for k, v in times.items()}
        print(f"{'action':14} {'with effect ms':>15} {'without ms':>11} {'added':>8}")
        for what in ("idle key", "press"):
            a, b = ms[("after", what)], ms[("before", what)]
            print(f"{what:14} {a:15.1f} {b:11.1f} {(a - b) / b * 100:7.0f}%")
        print(f"press with its effect {ms[('after', 'press')]:.1f} ms; "
              f"the older press followed by a tree read {ms[('before', 'press + read')]:.1f} ms")
    finally:
        app.terminate()
