"""What the desktop benchmarks share: a private virtual desktop for the run,
and the helper driven one request line at a time."""
import json, os, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _arguments():
    """[BUILD_DIR] [--before DIR]: the build measured, and another build
    (say of the main line) measured side by side with it in the same run."""
    build, before, args = None, None, sys.argv[1:]
    while args:
        arg = args.pop(0)
        if arg == "--before" and args:
            before = args.pop(0)
        elif arg.startswith("--before="):
            before = arg.split("=", 1)[1]
        else:
            build = arg
    return build or os.path.join(ROOT, "build"), before


def build_dir():
    return _arguments()[0]


def before_dir():
    """The build to compare with (--before DIR), or None."""
    return _arguments()[1]


def find_labelled(nodes, label):
    """The first node of a tree read with that label, depth first."""
    for n in nodes:
        if n.get("label") == label:
            return n
        found = find_labelled(n.get("children", []), label)
        if found:
            return found
    return None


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

    def __init__(self, build, wrapper=(), arguments=()):
        self.process = subprocess.Popen([*wrapper, os.path.join(build, "tessel-computer-use-helper"), *arguments],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        text=True, bufsize=1)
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
