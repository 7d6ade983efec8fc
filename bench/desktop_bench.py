"""What the desktop benchmarks share: a private virtual desktop for the run,
and the helper driven one request line at a time."""
import json, os, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def build_dir():
    return sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")


class VirtualDesktop:
    """Starts scripts/virtual-desktop and points this process (and what it
    starts) at it; stops everything on exit."""

    def __init__(self, prefix):
        self.state = tempfile.mkdtemp(prefix=prefix)

    def __enter__(self):
        env = subprocess.check_output([os.path.join(ROOT, "scripts/virtual-desktop"), "start", self.state], text=True)
        for line in env.splitlines():
            key, _, value = line.partition("=")
            os.environ[key] = value
        return self

    def __exit__(self, *exc):
        subprocess.run([os.path.join(ROOT, "scripts/virtual-desktop"), "stop", self.state])


class Helper:
    """The helper as a host runs it; ask() answers (seconds, response)."""

    def __init__(self, build):
        self.process = subprocess.Popen([os.path.join(build, "tessel-computer-use-helper")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)
        self.ids = iter(range(1, 10**9))

    def ask(self, method, params=None):
        request = {"id": next(self.ids), "method": method}
        if params is not None:
            request["params"] = params
        t0 = time.perf_counter()
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        elapsed = time.perf_counter() - t0
        assert answer["ok"], answer
        return elapsed, answer

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)
