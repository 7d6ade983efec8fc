#!/usr/bin/env python3
"""What an agent reads of ordinary applications, side by side with another
build (--before DIR): the bytes and lines of the MCP snapshot outline, the
elements on screen that act (and how many of them the outline leaves out),
and the controls on screen without a name in the outline. Each application
runs on a private virtual desktop: the GTK fixture, gtk3-widget-factory, a
GTK 4 form, a Qt form, Firefox on a local form page and LibreOffice Calc.

  bench/outline_size.py [BUILD_DIR] --before DIR
"""
import json, os, re, shutil, subprocess, sys, tempfile, time

from desktop_bench import ROOT, VirtualDesktop, before_dir, build_dir

build = build_dir()
before = before_dir()
if not before:
    sys.exit("give --before DIR: the build to compare with")

CONTROLS = {"textField", "textArea", "comboBox", "popUpButton", "slider", "incrementor", "checkBox", "radioButton",
            "button", "menuButton", "link"}

PAGE = """<!doctype html><html><head><title>Order form</title></head><body>
<h1>Order</h1><form><p><label for=n>Name</label> <input id=n></p>
<p><label for=e>Email</label> <input id=e type=email></p>
<p><label for=c>Colour</label> <select id=c><option>Red</option><option>Green</option><option>Blue</option></select></p>
<p><label><input type=checkbox> Gift wrap</label></p><p><label for=m>Message</label><textarea id=m></textarea></p>
<table><tr><th>Item</th><th>Price</th></tr><tr><td>Tea</td><td>3</td></tr><tr><td>Cake</td><td>4</td></tr></table>
<button type=submit>Send</button></form></body></html>"""


class Mcp:
    """The helper's MCP server, one call at a time."""

    def __init__(self, build):
        self.p = subprocess.Popen([os.path.join(build, "tessel-computer-use-helper"), "mcp"], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.id = 0
        self.call("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                 "clientInfo": {"name": "bench", "version": "1"}})

    def call(self, method, params):
        self.id += 1
        self.p.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.id, "method": method, "params": params}) + "\n")
        self.p.stdin.flush()
        return json.loads(self.p.stdout.readline())

    def snapshot(self, pid):
        r = self.call("tools/call", {"name": "snapshot", "arguments": {"pid": pid}})["result"]
        return r["content"][0]["text"], r.get("structuredContent", {})

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)


def on_screen(nodes, everything=None, parent=None):
    """The nodes a person can see, with their parents: none under one not
    showing, unless the whole window reads as hidden (its toolkit does not
    say)."""
    for n in nodes:
        all_of_it = (not n.get("showing", True)) if everything is None else everything
        if not all_of_it and not n.get("showing", True):
            continue
        yield n, parent
        yield from on_screen(n.get("children", []), all_of_it, n)


KEEP = os.path.join(tempfile.gettempdir(), "tessel-outlines")


def measure(build, pid, name, label):
    mcp = Mcp(build)
    try:
        mcp.snapshot(pid)  # a first read pays for what the helper learns of the application
        text, structured = mcp.snapshot(pid)
    finally:
        mcp.close()
    os.makedirs(KEEP, exist_ok=True)
    with open(os.path.join(KEEP, f"{name.replace(' ', '-')}.{label}.txt"), "w") as f:
        f.write(text)
    shown = set(re.findall(r"\[ref=([^\]]+)\]", text))
    lines = {}
    for line in text.splitlines():
        for ref in re.findall(r"\[ref=([^\]]+)\]", line):
            lines.setdefault(ref, line)
    # Runs cut short name the parent whose snapshot lists them all.
    listed_on_ask = set(re.findall(r"snapshot with ref=(\S+) to list them all", text))
    pairs = list(on_screen(structured.get("nodes", [])))
    seen = [n for n, _ in pairs]
    # Acting: an action of its own, not a click on what holds it (Firefox,
    # Chromium) nor a widget's command (GTK 4's "clipboard.copy").
    def acts(n):
        return any(a != "clickAncestor" and "." not in a for a in n.get("actions", []))

    acting = [n for n in seen if acts(n)]
    # Options of a closed list are named in their holder's line, chosen by
    # its ref and the option's name.
    holders = set(re.findall(r"\[ref=([^\]]+)\][^\n]* (?:options|items): ", text))
    under_holder = set()

    def mark(nodes, inside):
        for n in nodes:
            if inside:
                under_holder.add(n["ref"])
            mark(n.get("children", []), inside or n["ref"] in holders)

    mark(structured.get("nodes", []), False)
    # A row line's ref stands for its cells that do nothing of their own.
    in_rows = set()
    for line in text.splitlines():
        if re.match(r"\s*- row \[ref=", line):
            for n, p in pairs:
                if p and any(c["ref"] in line for c in p.get("children", [])):
                    in_rows.add(n["ref"])
    missing = [(n, p) for n, p in pairs if acts(n) and n["ref"] not in shown]
    lost = [n for n, p in missing
            if not (p and p["ref"] in listed_on_ask) and n["ref"] not in under_holder and n["ref"] not in in_rows]
    in_runs = len(missing) - len(lost)
    controls = [n for n in seen if n["role"] in CONTROLS and n["ref"] in shown]
    unnamed = [n for n in controls if not re.search(r'\[ref=' + re.escape(n["ref"]) + r'\]', lines[n["ref"]])
               or not re.match(r'\s*- (row: .*|' + re.escape(n["role"]) + r' ")', lines[n["ref"]])]
    return {"bytes": len(text.encode()), "lines": text.count("\n"), "acting": len(acting), "lost": len(lost),
            "inRuns": in_runs,
            "unnamed": len(unnamed), "lostNames": [f'{n["role"]} {n.get("label") or n.get("name") or ""}' for n in lost]}


def wait_for_window(pid_of, title_part, seconds=60):
    """The application's pid once a window of it shows: by title, else by
    its pid (a window whose title is set late)."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        search = lambda *how: subprocess.run(["xdotool", "search", *how], capture_output=True, text=True).stdout.split()
        try:
            found = search("--name", title_part) or search("--pid", str(pid_of()))
        except subprocess.CalledProcessError:  # not started yet
            found = []
        if found:
            time.sleep(2)
            return pid_of()
        time.sleep(0.5)
    raise RuntimeError(f"no window named {title_part}")


def newest(name):
    return int(subprocess.check_output(["pgrep", "-n", "-x", name], text=True).split()[0])


def main():
    work = tempfile.mkdtemp(prefix="tessel-outline-")
    page = os.path.join(work, "form.html")
    with open(page, "w") as f:
        f.write(PAGE)
    apps = [
        ("fixture", [os.path.join(build, "tests/fixture-app")], "Fixture App", None),
        ("gtk3-widget-factory", ["gtk3-widget-factory"], "Widget Factory", None),
        ("GTK 4 form", ["/usr/bin/python3", os.path.join(ROOT, "tests/apps/gtk4_fields.py")], "GTK 4 Fields", None),
        ("Qt form", ["/usr/bin/python3", os.path.join(ROOT, "tests/apps/qt_fixture.py")], "Qt Fixture", None),
        ("Firefox form page", ["firefox-esr", "--new-instance", "--profile", os.path.join(work, "profile"), "file://" + page],
         "Order form", None),
        ("LibreOffice Calc", ["localc", "--norestore", "-env:UserInstallation=file://" + os.path.join(work, "lo")],
         "Calc", lambda: newest("soffice.bin")),
    ]
    os.makedirs(os.path.join(work, "profile"))
    env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", SAL_USE_VCLPLUGIN="gtk3")
    rows = []
    with VirtualDesktop("tessel-outline-"):
        env.update({k: os.environ[k] for k in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")})
        for name, command, title, pid_of in apps:
            if not shutil.which(command[0]) and not os.path.exists(command[0]):
                rows.append((name, None, None))
                continue
            p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                pid = wait_for_window(pid_of or (lambda: p.pid), title)
                rows.append((name, measure(before, pid, name, "before"), measure(build, pid, name, "after")))
            except Exception as e:  # an application that does not come up is reported, not fatal
                rows.append((name, None, str(e)))
            finally:
                p.terminate()
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                if pid_of:
                    subprocess.run(["pkill", "-x", "soffice.bin"])
                time.sleep(1)
    print(f"{'application':22} {'bytes before':>12} {'after':>7} {'after/before':>12} {'lines':>11} "
          f"{'acting on screen':>16} {'in runs/options/rows':>20} {'left out':>8} {'unnamed controls':>17}")
    for name, b, a in rows:
        if not isinstance(a, dict):
            print(f"{name:22} not measured: {a or 'not installed'}")
            continue
        print(f"{name:22} {b['bytes']:12} {a['bytes']:7} {a['bytes'] / b['bytes'] * 100:11.0f}% "
              f"{b['lines']:5}->{a['lines']:<5} {a['acting']:16} {a['inRuns']:20} {a['lost']:8} "
              f"{b['unnamed']:8}->{a['unnamed']:<8}")
        for what in a["lostNames"][:5]:
            print(f"{'':24}left out: {what}")
    print(f"the outlines are in {KEEP}")
    shutil.rmtree(work, ignore_errors=True)


main()
