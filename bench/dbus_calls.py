"""How many D-Bus method calls a helper sends while it answers a request:
the helper runs under strace, which records every byte it writes to its
sockets; the D-Bus messages are cut out of each socket's stream and the
method calls counted by when they were written. Only for counting: strace
slows the helper down many times, so timings come from a helper without it.
"""
import os, re, struct, subprocess, tempfile

from desktop_bench import Helper

_LINE = re.compile(r'^(\d+)\s+(\d+\.\d+)\s+(<\.\.\. \w+ resumed>|\w+\()(.*)$')
_STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')
_RESULT = re.compile(r'\)\s+=\s+(-?\d+)')
_DAEMON = "org.freedesktop.DBus"


def _bytes(text):
    return b"".join(bytes.fromhex(s.replace("\\x", "")) for s in _STRING.findall(text))


def _align(n, a):
    return (n + a - 1) // a * a


def _destination(msg):
    """The DESTINATION header field of a little-endian message, or None."""
    fields_end = 16 + struct.unpack_from("<I", msg, 12)[0]
    at = 16
    while at < fields_end:
        at = _align(at, 8)
        code, siglen = msg[at], msg[at + 1]
        sig = msg[at + 2:at + 2 + siglen].decode()
        at = at + 3 + siglen
        if sig in ("s", "o"):
            at = _align(at, 4)
            n = struct.unpack_from("<I", msg, at)[0]
            value = msg[at + 4:at + 4 + n].decode(errors="replace")
            at += 5 + n
        elif sig == "g":
            n = msg[at]
            value = None
            at += 2 + n
        else:  # "u"
            at = _align(at, 4) + 4
            value = None
        if code == 6:
            return value
    return None


def _auth(data):
    return data.startswith(b"\0") or data[:4] in (b"AUTH", b"BEGI", b"DATA", b"NEGO")


def _header(data):
    return len(data) >= 16 and data[0:1] == b"l" and 1 <= data[1] <= 4 and data[3] == 1


class _Stream:
    """What was written to one file descriptor. Descriptors are reused (an
    event counter, then a socket): a stream starts over at any write that
    begins a D-Bus conversation or message, and drops what is not one."""

    def __init__(self):
        self.data = b""
        self.calls = []  # the times method calls to applications started

    def feed(self, when, data):
        if not self.data and not (_auth(data) or _header(data)):
            return
        self.data += data
        while self.data:
            if _auth(self.data):
                end = self.data.find(b"\r\n")
                if end < 0:
                    return
                self.data = self.data[end + 2:]
                continue
            if len(self.data) < 16:
                return
            if not _header(self.data):
                self.data = b""
                return
            body, _, fields = struct.unpack_from("<III", self.data, 4)
            total = _align(16 + fields, 8) + body
            if len(self.data) < total:
                return
            msg, self.data = self.data[:total], self.data[total:]
            if msg[1] == 1 and _destination(msg) != _DAEMON:
                self.calls.append(when)


class CountingHelper(Helper):
    """A helper under strace whose calls can be counted afterwards."""

    def __init__(self, build):
        self.trace = tempfile.NamedTemporaryFile(prefix="tessel-calls-", suffix=".strace", delete=False).name
        super().__init__(build, ["strace", "-f", "-ttt", "-qq", "-xx", "-s", "8388608", "-o", self.trace,
                                 "-e", "trace=write,writev,sendmsg,sendto"])

    def calls_between(self, t0, t1):
        streams, unfinished = {}, {}
        with open(self.trace, errors="replace") as f:
            for line in f:
                m = _LINE.match(line)
                if not m:
                    continue
                pid, when, name, rest = m.group(1), float(m.group(2)), m.group(3), m.group(4)
                if name.startswith("<..."):
                    if pid not in unfinished:
                        continue
                    when, fd, data = unfinished.pop(pid)
                else:
                    fd = rest.split(",", 1)[0]
                    data = _bytes(rest)
                    if "<unfinished ...>" in rest:
                        unfinished[pid] = (when, fd, data)
                        continue
                result = _RESULT.search(line)
                if not result or int(result.group(1)) <= 0:
                    continue
                streams.setdefault(fd, _Stream()).feed(when, data[:int(result.group(1))])
        return sum(1 for s in streams.values() for t in s.calls if t0 <= t <= t1)

    def close(self):
        super().close()
        os.unlink(self.trace)
