#!/usr/bin/python3
"""A load test of the helper on a scripted desktop (not a test: it measures).

Pipelines LINES request lines (every method, random cancels, lines that are
no request at all) into one helper without waiting for answers, reads the
answers as they come, and checks what a host relies on:

  - every line with a readable header (an integer id and a string method)
    gets exactly one answer, and nothing else is answered;
  - the helper exits with status 0 once standard input ends.

Prints the throughput and the helper's resident memory over time.

  bench/load.py [LINES] [--typing]

Without --typing no text is typed: typing into the scene's text field
makes the field's own value grow, and with it the helper's memory.
"""

import json
import os
import random
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build"))
HELPER = os.path.join(BUILD, "tessel-computer-use-helper")
SCENE = os.path.join(ROOT, "examples/scenes/demo.json")


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    lines = int(args[0]) if args else 50000
    typing = "--typing" in sys.argv
    rng = random.Random(7)

    helper = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, TESSEL_COMPUTER_USE_SCENE=SCENE))

    # A first read gives refs to act on.
    helper.stdin.write(b'{"id":0,"method":"axTree","params":{"pid":501}}\n')
    helper.stdin.flush()
    tree = json.loads(helper.stdout.readline())
    refs = []

    def collect(nodes):
        for n in nodes:
            refs.append(n["ref"])
            collect(n.get("children", []))

    collect(tree["result"]["nodes"])

    point = lambda: {"kind": "point", "x": rng.randint(400, 1900), "y": rng.randint(250, 1300)}
    ref = lambda: {"kind": "ref", "ref": rng.choice(refs)}
    makers = [
        (20, lambda: ("ping", None)),
        (10, lambda: ("status", None)),
        (5, lambda: ("observeStatus", None)),
        (10, lambda: ("listApps", None)),
        (5, lambda: ("frontmostApp", None)),
        (5, lambda: ("cursorPosition", None)),
        (5, lambda: ("axTree", {"pid": 501})),
        (5, lambda: ("axTreeDiff", {"pid": 501, "since": 1})),
        (8, lambda: ("click", {"target": rng.choice([ref(), point()])})),
        (4, lambda: ("scroll", {"target": ref(), "direction": rng.choice(["up", "down"]), "amount": 1})),
        (4, lambda: ("mouseMove", {"target": point()})),
        (2, lambda: ("key", {"chord": rng.choice(["cmd+s", "escape", "shift+tab"])})),
        (3, lambda: ("clipboardWrite", {"text": "load %d" % rng.randint(0, 999)})),
        (3, lambda: ("clipboardRead", None)),
        (1, lambda: ("capture", {"maxLongEdge": 320})),
        (2, lambda: ("observeStop", {"pid": 501})),
        (3, lambda: ("cancel", None)),
        (3, lambda: ("nosuchMethod", None)),
    ]
    if typing:
        makers.append((2, lambda: ("type", {"text": "ab"})))
    weights = [w for w, _ in makers]

    expected = set()
    batch = []
    junk = 0
    for i in range(1, lines + 1):
        if rng.random() < 0.03:
            batch.append(rng.choice([b"not json\n", b"{}\n", b'{"id":"7","method":"ping"}\n', b"\n"]))
            junk += 1
            continue
        method, params = rng.choices(makers, weights)[0][1]()
        request = {"id": i, "method": method}
        if params is not None:
            request["params"] = params
        batch.append(json.dumps(request).encode() + b"\n")
        expected.add(i)

    answers = {}
    unexpected = []
    done = threading.Event()

    def read():
        for line in helper.stdout:
            answer = json.loads(line)
            key = answer.get("id")
            if key not in expected:
                unexpected.append(key)
            answers[key] = answers.get(key, 0) + 1
        done.set()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()

    memory = []

    def sample():
        start = time.time()
        while not done.is_set():
            kb = rss_kb(helper.pid)
            if kb is not None:
                memory.append((time.time() - start, kb, len(answers)))
            time.sleep(1)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()

    began = time.time()
    for line in batch:
        helper.stdin.write(line)
    helper.stdin.flush()
    written = time.time() - began
    # The end of input gives queued work 10 s: wait for the answers first.
    deadline = time.time() + 3600
    while sum(answers.values()) < len(expected) and time.time() < deadline and helper.poll() is None:
        time.sleep(0.05)
    elapsed = time.time() - began
    helper.stdin.close()
    status = helper.wait(timeout=60)
    done.wait(timeout=60)

    missing = [i for i in expected if answers.get(i, 0) == 0]
    repeated = [i for i, n in answers.items() if n > 1]
    print(f"{lines} lines ({junk} not requests) written in {written:.1f} s, all answered in {elapsed:.1f} s: "
          f"{lines / elapsed:.0f} lines/s (queued actions are paced as input events are)")
    print(f"answers: {sum(answers.values())} for {len(expected)} requests; missing {len(missing)}, "
          f"repeated {len(repeated)}, unexpected {len(unexpected)}; exit status {status}")
    print("resident memory (s, MB, answered):")
    step = max(1, len(memory) // 12)
    for t, kb, n in memory[::step]:
        print(f"  {t:6.1f} {kb / 1024:7.1f} {n:8d}")
    ok = not missing and not repeated and not unexpected and status == 0
    print("exactly once, exit 0:", "yes" if ok else "NO")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
