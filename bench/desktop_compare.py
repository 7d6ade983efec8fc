#!/usr/bin/env python3
"""Side by side on a virtual desktop: the helper (one long-running process,
one JSON line per action) against the tools people script today, each
measured over repeated runs in the same session.

  bench/desktop_compare.py [BUILD_DIR] [--before DIR]

With --before, another build's helper runs beside this one in the same
session and every helper row is measured for both, their requests taking
turns; a row of "ping" round trips is added.
"""
import os, shutil, statistics, subprocess, time

from desktop_bench import Helper, VirtualDesktop, build_dir, before_dir, find_labelled

build = build_dir()
before = before_dir()

def median_ms(samples):
    return statistics.median(samples) * 1000

with VirtualDesktop("tessel-bench-") as desktop:
    term = subprocess.Popen(["xterm", "-fn", "fixed", "-geometry", "80x24+100+100", "-e", "sh", "-c", "cat > /dev/null"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.5)
    helper = Helper(build)
    ask = helper.ask
    other = Helper(before) if before else None

    def both(request, times):
        """The helper's samples, and the other build's taken in turn."""
        ours, theirs = [], []
        for i in range(times):
            ours.append(request(helper.ask, i))
            if other:
                theirs.append(request(other.ask, i))
        return ours, theirs

    side = []  # (operation, this build ms, the other build ms)

    def timed(cmd):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return time.perf_counter() - t0

    rows = []
    # A click at a point on a GTK button: the helper finds the element there
    # and presses it through accessibility; xdotool moves and clicks.
    app = subprocess.Popen([os.path.join(build, "tests/fixture-app"), "--rows", "5"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    _, tree = ask("axTree", {"pid": app.pid})
    frame = find_labelled(tree["result"]["nodes"], "Reset")["frame"]
    x, y = int(frame["x"] + frame["width"] / 2), int(frame["y"] + frame["height"] / 2)
    if other:
        other.ask("axTree", {"pid": app.pid})
    ours, previous = both(lambda a, i: a("click", {"target": {"kind": "point", "x": x, "y": y}})[0], 20)
    side.append(("click at a point (a GTK button)", ours, previous))
    theirs = [timed(["xdotool", "mousemove", str(x), str(y), "click", "1"]) for _ in range(20)]
    rows.append(("click at a point (a GTK button)", median_ms(ours), median_ms(theirs)))
    app.kill()

    # A pointer move to a point (the pacing-free part of a click).
    ours, previous = both(lambda a, i: a("mouseMove", {"target": {"kind": "point", "x": 300 + i, "y": 300}})[0], 50)
    side.append(("pointer move to a point", ours, previous))
    theirs = [timed(["xdotool", "mousemove", str(300 + i), "300"]) for i in range(50)]
    rows.append(("pointer move to a point", median_ms(ours), median_ms(theirs)))

    text = ("The quick brown fox jumps over the lazy dog. " * 5)[:200]
    ours, previous = both(lambda a, i: a("type", {"text": text})[0], 5)
    side.append(("typing 200 characters", ours, previous))
    theirs = [timed(["xdotool", "type", "--delay", "0", text]) for _ in range(5)]
    rows.append(("typing 200 characters", median_ms(ours), median_ms(theirs)))

    ours, previous = both(lambda a, i: a("capture", {"maxLongEdge": 1080})[0], 10)
    side.append(("capture, 1080 long edge", ours, previous))
    ours_ping, previous_ping = both(lambda a, i: a("ping")[0], 500)
    side.append(("ping round trip", ours_ping, previous_ping))
    _, answer = ask("capture", {"maxLongEdge": 1080})
    size = (answer["result"]["width"], answer["result"]["height"])
    pipeline = None
    if shutil.which("scrot") and shutil.which("convert"):
        shot = os.path.join(desktop.state, "shot.png")
        def scrot_pipeline():
            t0 = time.perf_counter()
            subprocess.run(["scrot", "-o", shot], check=True)
            subprocess.run(f"convert {shot} -resize 1080x1080 png:- | base64 -w0 > /dev/null", shell=True, check=True)
            return time.perf_counter() - t0
        pipeline = median_ms([scrot_pipeline() for _ in range(10)])
    rows.append((f"capture to a {size[0]}x{size[1]} base64 PNG", median_ms(ours), pipeline))

    # Captures against a warm plain capture on a quiet desktop: one that
    # leaves a window out (the host's own windows are always left out, so
    # this is every capture while the host shows a window), captures while
    # another program grabs the screen in a loop (every round trip to the X
    # server waits its turn), and a process's first capture.
    variants = []
    params = {"maxLongEdge": 1080}
    without_term = {"maxLongEdge": 1080, "excludePids": [term.pid]}
    for _ in range(3):
        ask("capture", params), ask("capture", without_term)
    plain = median_ms([ask("capture", params)[0] for _ in range(15)])
    variants.append(("plain capture (quiet desktop)", plain))
    variants.append(("capture leaving a window out", median_ms([ask("capture", without_term)[0] for _ in range(15)])))
    grabber_cmd = None
    if shutil.which("scrot"):
        grabber_cmd = f"while :; do scrot -o {desktop.state}/loop.png; done"
    elif shutil.which("import"):
        grabber_cmd = f"while :; do import -window root {desktop.state}/loop.png; done"
    if grabber_cmd:
        grabber = subprocess.Popen(["sh", "-c", grabber_cmd], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        time.sleep(1)
        variants.append(("plain capture, another grabber looping", median_ms([ask("capture", params)[0] for _ in range(15)])))
        variants.append(("leaving a window out, grabber looping",
                         median_ms([ask("capture", without_term)[0] for _ in range(15)])))
        os.killpg(grabber.pid, 9)
        grabber.wait()
    # A process's first capture: asked for as soon as the process answers,
    # and a moment later, once what the process readies at start is ready.
    at_once, later = [], []
    for _ in range(5):
        fresh = Helper(build)
        fresh.ask("ping")
        at_once.append(fresh.ask("capture", params)[0])
        fresh.close()
        fresh = Helper(build)
        fresh.ask("ping")
        time.sleep(0.3)
        later.append(fresh.ask("capture", params)[0])
        fresh.close()
    variants.append(("first capture, right after the first reply", median_ms(at_once)))
    variants.append(("first capture, 0.3 s after the first reply", median_ms(later)))

    print(f"{'operation':42} {'helper (ms)':>12} {'tool (ms)':>12} {'ratio':>8}")
    for name, a, b in rows:
        if b is None:
            print(f"{name:42} {a:12.2f} {'(no scrot)':>12} {'':>8}")
        else:
            print(f"{name:42} {a:12.2f} {b:12.2f} {b / a:7.1f}x")
    print("Typing is paced by design: 8 ms after each event, two events per 16 characters.")
    print()
    print(f"{'capture (1080 long edge)':42} {'median (ms)':>12} {'vs plain':>12}")
    for name, ms in variants:
        print(f"{name:42} {ms:12.2f} {ms / plain:11.2f}x")
    if other:
        print()
        print(f"{'helper request (median)':42} {'this build (ms)':>16} {'--before (ms)':>14} {'ratio':>8}")
        for name, a, b in side:
            a, b = median_ms(a), median_ms(b)
            print(f"{name:42} {a:16.3f} {b:14.3f} {b / a:7.2f}x")
        other.close()
    helper.close()
    term.kill()
