"""Shared helpers of the integration tests: where the source, the build and the binaries are,
the service simulator on the import path, and child processes (the velora daemon, the test
drivers) whose output is read line by line with bounded waits.

    import testlib
    proc = testlib.Proc(testlib.in_private_network([testlib.VELORA]), env=testlib.daemon_env(conf))
    proc.wait(r"Waiting for network")          # the match of the first line that fits
    rc = proc.stop(signal.SIGTERM)              # the exit status; the process is always gone
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.environ.get("VELORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("VELORA_BUILD_DIR", "")
VELORA = os.environ.get("VELORA_BIN", "")
SIM_DIR = os.path.join(SOURCE_DIR, "sim")
ENV_DIR = os.path.join(SOURCE_DIR, "tests", "env")
if SIM_DIR not in sys.path:
    sys.path.insert(0, SIM_DIR)

# A sanitizer report in a child's output (address, leak, undefined behaviour, threads).
SANITIZER_REPORT = r"AddressSanitizer|LeakSanitizer|runtime error:|ThreadSanitizer"


def built(*parts):
    """A path under the build directory ("" when the build directory is unknown)."""
    return os.path.join(BUILD_DIR, *parts) if BUILD_DIR else ""


def _matcher(pattern):
    if callable(pattern):
        return lambda line: line if pattern(line) else None
    regex = re.compile(pattern)
    return regex.search


class Lines:
    """The lines of one output stream of a child, collected by a reader thread."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._done = False
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self._done = True
            self._cond.notify_all()

    def mark(self):
        """The index of the next line: pass it as `since` to look only at later lines."""
        with self._cond:
            return len(self.lines)

    def find(self, pattern, since=0):
        """Matches of the pattern (regular expression or predicate) among the lines so far."""
        match = _matcher(pattern)
        with self._cond:
            return [m for m in (match(line) for line in self.lines[since:]) if m]

    def wait(self, pattern, timeout=30.0, since=0, count=1):
        """The count-th match of the pattern (regular expression: a match object; predicate:
        the line) at or after line `since`. Fails when it does not come within `timeout`
        seconds or the stream ends first."""
        match = _matcher(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in (match(line) for line in self.lines[since:]) if m]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0 or self._done:
                    tail = "\n".join(self.lines[-60:])
                    why = "the output ended" if self._done else "%.0f s passed" % timeout
                    raise AssertionError("no line matching %r (%s); last lines:\n%s" % (pattern, why, tail))
                self._cond.wait(min(left, 1.0))

    def join(self, timeout=10):
        self._thread.join(timeout)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)


class Proc:
    """A child process with its standard output (and, unless split_stderr, its standard error)
    read line by line. Always end it with stop(), which never leaves the child behind."""

    def __init__(self, argv, env=None, split_stderr=False):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if split_stderr else subprocess.STDOUT,
                                     env=env if env is not None else os.environ.copy())
        self.out = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr) if split_stderr else self.out

    @property
    def lines(self):
        return self.out.lines

    def mark(self):
        return self.out.mark()

    def find(self, pattern, since=0):
        return self.out.find(pattern, since)

    def wait(self, pattern, timeout=30.0, since=0, count=1):
        return self.out.wait(pattern, timeout, since, count)

    def wait_line(self, pred, timeout=30.0, start=0):
        """The first line from index `start` on that satisfies pred (or matches a regex)."""
        found = self.out.wait(pred, timeout, start)
        return found if isinstance(found, str) else found.string

    def wait_json(self, key, timeout=30.0, start=0):
        """The first JSON object line from index `start` on that has the member `key`."""
        line = self.wait_line(lambda l: l.startswith("{") and key in json.loads(l), timeout, start)
        return json.loads(line)

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def output(self):
        return self.out.text()

    def stacks(self):
        """Every thread's stack of the running child (gdb), for the report of a child that
        stopped answering; a line saying why when there is none."""
        if self.proc.poll() is not None or not shutil.which("gdb"):
            return "(no stacks: the child has ended or gdb is missing)"
        res = subprocess.run(["gdb", "-p", str(self.proc.pid), "-batch", "-ex", "thread apply all bt"],
                             capture_output=True, timeout=60)
        return res.stdout.decode(errors="replace")

    def running(self):
        return self.proc.poll() is None

    def stop(self, sig=None, timeout=30):
        """Sends sig (if given and still running), closes standard input, waits up to timeout
        seconds, kills it if it is still there; returns the exit status."""
        if sig is not None and self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            if self.proc.stdin and not self.proc.stdin.closed:
                self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.join(10)
        if self.err is not self.out:
            self.err.join(10)
        return self.proc.returncode


# A private network namespace whose only interfaces are loopback and one end of a veth pair
# with an address: the daemon's network wait passes, port 7864 is private, nothing leaves.
_NETNS_WRAPPER = ('ip link set lo up && ip link add v0 type veth peer name v1 '
                  '&& ip addr add 10.77.0.1/24 dev v0 && ip link set v0 up && exec "$@"')


def enter_private_network(address="10.213.79.1/24"):
    """Moves this process into a fresh network namespace with loopback up and one end of an
    unconnected veth pair holding `address` (so a daemon started from here passes its network
    wait, and an in-process simulator shares its loopback). Returns None, or why it could not
    (the caller skips)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(0x40000000) != 0:  # CLONE_NEWNET
        return "cannot create a network namespace: errno %d" % ctypes.get_errno()
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", "vs0", "type", "veth", "peer", "name", "vs1"],
                ["ip", "addr", "add", address, "dev", "vs0"],
                ["ip", "link", "set", "vs0", "up"]):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    return None


def skip_unless_daemon_can_play(alsa_conf):
    """The common start of the tests that run the velora binary with the capture device in a
    private network namespace: skips the test (pytest) when something it needs is missing,
    else moves this process into the namespace."""
    import pytest
    if not VELORA:
        pytest.skip("VELORA_BIN not set")
    if not os.path.exists(alsa_conf):
        pytest.skip("ALSA capture plugin not built")
    why = enter_private_network()
    if why:
        pytest.skip(why)


def wait_until(what, pred, timeout=30.0, interval=0.1):
    """The first true value of pred(), polled every `interval` seconds; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(interval)


def in_private_network(argv):
    """argv run in a fresh network namespace with a network address (see above)."""
    return ["unshare", "-n", "sh", "-c", _NETNS_WRAPPER, "sh"] + list(argv)


def in_empty_network(argv):
    """argv run in a fresh network namespace holding only a loopback interface (no address:
    the daemon keeps waiting for the network)."""
    return ["unshare", "-n"] + list(argv)


def daemon_env(settings_path, **extra):
    """The environment of a daemon run: its settings file and no system D-Bus (so that no
    announcement can reach the machine's own Avahi daemon), plus extra variables."""
    env = dict(os.environ, VELORA_SETTINGS=str(settings_path),
               DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velora-test-bus")
    env.update({k: str(v) for k, v in extra.items()})
    return env


def assert_no_sanitizer_report(proc):
    """Fails with the output when a sanitizer reported anything in the child's output."""
    assert not proc.find(SANITIZER_REPORT), proc.output()


def stop_daemon(proc, timeout=30):
    """SIGTERM and wait (kill after timeout); the exit status."""
    return proc.stop(signal.SIGTERM, timeout)
