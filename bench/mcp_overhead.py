#!/usr/bin/env python3
"""What the MCP front adds per call over the host protocol, on a scene: the
same method through both, one call at a time, mean and median round trip.

  bench/mcp_overhead.py [BUILD_DIR] [CALLS]
"""
import json, os, statistics, subprocess, sys, time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
calls = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
env = dict(os.environ, TESSEL_COMPUTER_USE_SCENE=os.path.join(root, "examples/scenes/demo.json"))
binary = os.path.join(build, "tessel-computer-use-helper")

def timed(proc, lines):
    times = []
    for line in lines:
        start = time.perf_counter()
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
        proc.stdout.readline()
        times.append((time.perf_counter() - start) * 1000)
    return times

def host(method, params):
    p = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    lines = [json.dumps({"id": i, "method": method, **({"params": params} if params else {})}) for i in range(calls)]
    t = timed(p, lines)
    p.stdin.close(); p.wait()
    return t

def mcp(tool, args):
    p = subprocess.Popen([binary, "mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    timed(p, [json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                          "params": {"protocolVersion": "2025-11-25", "capabilities": {}, "clientInfo": {"name": "b", "version": "1"}}})])
    lines = [json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/call", "params": {"name": tool, "arguments": args}})
             for i in range(calls)]
    t = timed(p, lines)
    p.stdin.close(); p.wait()
    return t

rows = [("listApps / list_apps", host("listApps", None), mcp("list_apps", {})),
        ("cursorPosition / pointer_position", host("cursorPosition", None), mcp("pointer_position", {})),
        ("axTree / snapshot (TextPad)", host("axTree", {"pid": 501}), mcp("snapshot", {"pid": 501}))]
print(f"{calls} calls each, one at a time ({os.cpu_count()} cores; load {os.getloadavg()[0]:.2f})")
print(f"{'method / tool':36} {'host ms':>16} {'MCP ms':>16} {'added ms':>10}")
for name, h, m in rows:
    print(f"{name:36} {statistics.mean(h):7.3f} (med {statistics.median(h):5.3f}) {statistics.mean(m):7.3f} (med {statistics.median(m):5.3f}) "
          f"{statistics.median(m) - statistics.median(h):10.3f}")
