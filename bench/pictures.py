#!/usr/bin/env python3
"""Pictures on a private 1920x1080 X11 desktop, in one report:

  1. a capture (the host protocol's, a 1080 long edge, base64 PNG) against
     scrot + ImageMagick's convert + base64 doing the same, on three kinds
     of screen: a GTK application, a terminal full of text and a browser
     page; with the helper's own CPU time per capture (goal: 10x or more);
  2. a process's first capture against its warm ones (goal: 1.2x or less);
  3. the MCP screenshot (1280 long edge) as PNG and as JPEG (quality 80) on
     the same screens: round trip and bytes (this build only).

    /usr/bin/python3 bench/pictures.py [BUILD_DIR] [--before DIR]

With --before, another build's helper is measured beside this one in the
same session, their requests taking turns.
"""
import json, os, shutil, signal, statistics, subprocess, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_bench import Helper, VirtualDesktop, before_dir, build_dir  # noqa: E402

RUNS = 15
TOOL_RUNS = 10
FRESH = 6
PAGE = "/usr/share/doc/python3/python-policy.html"

build = build_dir()
before = before_dir()


def ms(samples):
    return statistics.median(samples) * 1000


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class McpClient:
    """`helper mcp` over its standard streams, one call at a time."""

    def __init__(self, build):
        self.process = subprocess.Popen([os.path.join(build, "tessel-computer-use-helper"), "mcp"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, bufsize=1)
        self.ids = iter(range(1, 10**9))
        self.call("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})

    def call(self, method, params):
        request = {"jsonrpc": "2.0", "id": next(self.ids), "method": method, "params": params}
        t0 = time.perf_counter()
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        elapsed = time.perf_counter() - t0
        assert "result" in answer and not answer["result"].get("isError"), answer
        return elapsed, answer["result"]

    def screenshot(self, arguments):
        """Seconds, and the image block's decoded bytes."""
        elapsed, result = self.call("tools/call", {"name": "screenshot", "arguments": arguments})
        image = next(c for c in result["content"] if c["type"] == "image")
        return elapsed, len(image["data"]) * 3 // 4, image["mimeType"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def start(cmd, settle):
    process = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(settle)
    return process


def stop(process):
    """The program and whatever it started (its own process group)."""
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    process.wait(timeout=10)


def fill_screen(process):
    """Moves the program's window to the top left and sizes it to the screen."""
    found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(process.pid)],
                           capture_output=True, text=True, timeout=20).stdout.split()
    if found:
        subprocess.run(["xdotool", "windowmove", found[0], "0", "0", "windowsize", found[0], "1920", "1080"],
                       check=False)
        time.sleep(1)


def scenes(state):
    """(name, start) of each kind of screen; start shows it and answers the process."""
    out = []

    def gtk():
        p = start(["gtk3-widget-factory"], 3)
        fill_screen(p)
        return p
    if shutil.which("gtk3-widget-factory"):
        out.append(("GTK application", gtk))

    def terminal():
        text = os.path.join(state, "text.txt")
        with open(text, "w") as f:
            subprocess.run(["ls", "-l", "/usr/bin"], stdout=f)
        source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src/core/capture.cpp")
        return start(["xterm", "-fa", "Monospace", "-fs", "11", "-geometry", "240x70+0+0", "-e", "sh", "-c",
                      f"cat {source} {text}; sleep 3600"], 2)
    out.append(("terminal", terminal))

    browser = shutil.which("chromium")
    if browser and os.path.exists(PAGE):
        def page():
            return start([browser, "--no-sandbox", "--no-first-run", "--disable-gpu", "--hide-crash-restore-bubble",
                          f"--user-data-dir={state}/chromium", "--window-position=0,0", "--window-size=1920,1080",
                          f"file://{PAGE}"], 10)
        out.append(("browser page", page))
    return out


def scrot_pipeline(state):
    shot = os.path.join(state, "shot.png")
    t0 = time.perf_counter()
    subprocess.run(["scrot", "-o", shot], check=True)
    subprocess.run(f"convert {shot} -resize 1080x1080 png:- | base64 -w0 > /dev/null", shell=True, check=True)
    return time.perf_counter() - t0


def measure_screen(helpers, client, state, has_scrot):
    """The capture rows and the screenshot row of the screen shown now."""
    params = {"maxLongEdge": 1080}
    for h in helpers:
        for _ in range(3):
            h.ask("capture", params)
    captures = [[] for _ in helpers]
    cpu = []
    for _ in range(RUNS):
        for i, h in enumerate(helpers):
            c0 = cpu_seconds(h.process.pid)
            captures[i].append(h.ask("capture", params)[0])
            if i == 0:
                cpu.append(cpu_seconds(h.process.pid) - c0)
    scrot = ms([scrot_pipeline(state) for _ in range(10)]) if has_scrot else None
    for f in ("png", "jpeg"):
        client.screenshot({"format": f})
    samples = {"png": [], "jpeg": []}
    sizes = {}
    for _ in range(TOOL_RUNS):
        for f in ("png", "jpeg"):
            elapsed, size, mime = client.screenshot({"format": f})
            assert mime == f"image/{f}", mime
            samples[f].append(elapsed)
            sizes[f] = size
    shots = {f: (ms(samples[f]), sizes[f]) for f in ("png", "jpeg")}
    # CPU time is counted in clock ticks: the mean over the runs, not a median.
    return [ms(c) for c in captures], scrot, sum(cpu) / len(cpu) * 1000, shots


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:")) / 1024


def first_and_warm(build):
    """Medians of the first capture, the faster of two warm ones, and the
    resident memory before the first and after the last."""
    firsts, warms, idle, after = [], [], [], []
    for _ in range(FRESH):
        helper = Helper(build)
        time.sleep(1.0)
        idle.append(rss_mb(helper.process.pid))
        first, _ = helper.ask("capture", {"maxLongEdge": 1080})
        warm = min(helper.ask("capture", {"maxLongEdge": 1080})[0] for _ in range(2))
        after.append(rss_mb(helper.process.pid))
        firsts.append(first)
        warms.append(warm)
        helper.close()
    return ms(firsts), ms(warms), statistics.median(idle), statistics.median(after)


with VirtualDesktop("tessel-pictures-") as desktop:
    builds = [("this build", build)] + ([("before", before)] if before else [])
    has_scrot = bool(shutil.which("scrot") and shutil.which("convert"))
    results = []
    for name, show in scenes(desktop.state):
        app = show()
        try:
            helpers = [Helper(b) for _, b in builds]
            client = McpClient(build)
            results.append((name, *measure_screen(helpers, client, desktop.state, has_scrot)))
            for h in helpers:
                h.close()
            client.close()
        finally:
            stop(app)

    fixture = os.path.join(build, "tests/fixture-app")
    app = start([fixture] if os.path.exists(fixture) else ["gtk3-widget-factory"], 2)
    try:
        fresh = [(name, *first_and_warm(b)) for name, b in builds]
    finally:
        stop(app)

print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.2f}; medians of {RUNS} captures, "
      f"{TOOL_RUNS} screenshots of each format, 10 scrot pipelines")
print()
print("1. A capture to a 1080x608 base64 PNG against scrot + convert -resize + base64 (goal >= 10x)")
header = f"{'screen':16} {'helper ms':>10} {'CPU ms':>7} {'scrot ms':>9} {'ratio':>6}"
if before:
    header += f" {'before ms':>10} {'ratio':>6}"
print(header)
for name, capture_ms, scrot, cpu, _ in results:
    line = f"{name:16} {capture_ms[0]:10.2f} {cpu:7.1f}"
    line += f" {scrot:9.1f} {scrot / capture_ms[0]:5.1f}x" if scrot else f" {'(no scrot)':>9} {'':>6}"
    if before:
        line += f" {capture_ms[1]:10.2f}" + (f" {scrot / capture_ms[1]:5.1f}x" if scrot else "")
    print(line)
print()
print("2. A process's first capture against its warm ones (goal <= 1.2x), "
      f"median of {FRESH} processes asked a second after they start")
print(f"{'build':12} {'first ms':>9} {'warm ms':>8} {'ratio':>6} {'RSS before, MB':>15} {'after':>6}")
for name, first, warm, idle, after in fresh:
    print(f"{name:12} {first:9.1f} {warm:8.1f} {first / warm:5.2f}x {idle:15.1f} {after:6.1f}")
print()
print("3. The MCP screenshot of the same screens (this build), 1280x720: PNG against JPEG (quality 80)")
print(f"{'screen':16} {'PNG ms':>7} {'PNG kB':>7} {'JPEG ms':>8} {'JPEG kB':>8} {'JPEG/PNG bytes':>15}")
for name, _, _, _, shots in results:
    (png_ms, png_bytes), (jpeg_ms, jpeg_bytes) = shots["png"], shots["jpeg"]
    print(f"{name:16} {png_ms:7.2f} {png_bytes / 1024:7.1f} {jpeg_ms:8.2f} {jpeg_bytes / 1024:8.1f}"
          f" {jpeg_bytes / png_bytes:14.2f}x")
