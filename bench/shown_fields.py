#!/usr/bin/env python3
"""What a tree read costs an application, per application: the median
"axTree" time and the application calls of one read (counted under strace,
in a run of their own). With --before, a second build reads the same
application instance, the reads taking turns (each build first in every
other round); its tree's node count and
how many nodes carry a shown text, a label's element or showing: false are
printed beside.

  bench/shown_fields.py [BUILD_DIR] [--before DIR]

Applications: gtk3-widget-factory, the GTK fixture with a long list,
Firefox on a local manual page, LibreOffice Calc (GTK 3).
"""
import os, shutil, signal, statistics, subprocess, tempfile, time

from desktop_bench import Helper, VirtualDesktop, build_dir, before_dir
from dbus_calls import CountingHelper

READS = 5


def count(nodes, test=lambda n: True):
    return sum((1 if test(n) else 0) + count(n.get("children", []), test) for n in nodes)


def calls_of_one_read(directory, pid):
    counting = CountingHelper(directory)
    try:
        counting.ask("axTree", {"pid": pid})  # warm: routes, toolkits, action names
        t0 = time.time()
        counting.ask("axTree", {"pid": pid})
        t1 = time.time()
        time.sleep(0.5)  # strace writes its last lines
        return counting.calls_between(t0, t1)
    finally:
        counting.close()


def pid_named(helper, name, tries=120):
    for _ in range(tries):
        _, apps = helper.ask("listApps")
        pid = next((a["pid"] for a in apps["result"] if a["name"] == name), None)
        if pid:
            return pid
        time.sleep(0.5)
    raise RuntimeError(name + " did not come")


build, before = build_dir(), before_dir()
labels = [("after", build)] + ([("before", before)] if before else [])
scratch = tempfile.mkdtemp(prefix="tessel-shownbench-")
with VirtualDesktop("tessel-shownbench-desktop-"):
    helpers = {label: Helper(directory) for label, directory in labels}
    page = os.path.join(scratch, "manual.html")
    shutil.copy("/usr/share/doc/bc/bc.html", page)
    profile = os.path.join(scratch, "firefox")
    os.mkdir(profile)
    with open(os.path.join(profile, "user.js"), "w") as f:
        f.write('user_pref("browser.shell.checkDefaultBrowser", false);\n'
                'user_pref("browser.startup.homepage_override.mstone", "ignore");\n'
                'user_pref("datareporting.policy.dataSubmissionEnabled", false);\n'
                'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);\n')
    targets = [
        ("gtk3-widget-factory", ["gtk3-widget-factory"], {}, None),
        ("fixture, 1000 rows", [os.path.join(build, "tests/fixture-app"), "--rows", "1000"], {}, None),
        ("Firefox, bc manual", ["firefox-esr", "--no-remote", "--new-instance", "--profile", profile, "file://" + page],
         {"GNOME_ACCESSIBILITY": "1", "MOZ_CRASHREPORTER_DISABLE": "1"}, "Firefox ESR"),
        ("LibreOffice Calc", ["localc", "--norestore", "--nologo", "-env:UserInstallation=file://" + scratch + "/lo"],
         {"SAL_USE_VCLPLUGIN": "gtk3"}, "LibreOffice Calc"),
    ]
    rows = []
    try:
        for name, argv, env, listed in targets:
            # A session of its own: the processes it starts are stopped with it.
            app = subprocess.Popen(argv, env=dict(os.environ, **env), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                pid = pid_named(helpers["after"], listed) if listed else app.pid
                time.sleep(8 if listed else 3)
                for helper in helpers.values():
                    helper.ask("axTree", {"pid": pid})  # warm
                reads = {label: [] for label in helpers}
                answers = {}
                for i in range(READS * 2):
                    # Each build reads first in turn: the read after another
                    # finds the application warmer.
                    order = list(helpers.items())
                    for label, helper in (order if i % 2 == 0 else order[::-1]):
                        elapsed, answers[label] = helper.ask("axTree", {"pid": pid})
                        reads[label].append(elapsed)
                row = {"name": name}
                for label, directory in labels:
                    nodes = answers[label]["result"]["nodes"]
                    row[label] = {
                        "ms": statistics.median(reads[label]) * 1000,
                        "nodes": count(nodes),
                        "text": count(nodes, lambda n: "text" in n),
                        "named": count(nodes, lambda n: "nameFrom" in n),
                        "hidden": count(nodes, lambda n: n.get("showing") is False),
                        "calls": calls_of_one_read(directory, pid),
                    }
                rows.append(row)
            finally:
                os.killpg(app.pid, signal.SIGKILL)
                app.wait()
    finally:
        for helper in helpers.values():
            helper.close()

print(f"{'application':22} {'build':7} {'nodes':>6} {'read ms':>8} {'calls':>7} {'text':>5} {'named':>6} {'hidden':>7}")
for row in rows:
    for label, _ in labels:
        r = row[label]
        print(f"{row['name']:22} {label:7} {r['nodes']:6d} {r['ms']:8.1f} {r['calls']:7d} {r['text']:5d} {r['named']:6d} "
              f"{r['hidden']:7d}")
