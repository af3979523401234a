"""Helpers of the access-point session tests: the simulator in this process and the scripted
client (velora_ap_probe) as a subprocess, with its log lines and result lines collected."""
import os
import re
import subprocess
import sys
import threading
import time

SOURCE_DIR = os.environ.get("VELORA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
BUILD_DIR = os.environ.get("VELORA_BUILD_DIR", "")
PROBE = os.path.join(BUILD_DIR, "tests", "velora_ap_probe") if BUILD_DIR else ""
sys.path.insert(0, os.path.join(SOURCE_DIR, "sim"))

from velora_sim.simulator import Simulator  # noqa: E402

CMD_PING = 0x04
CMD_WELCOME = 0xAC


class Lines:
    """Lines of one stream of the probe, collected by a reader thread."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode(errors="replace").rstrip("\r\n"))
                self._cond.notify_all()
        stream.close()

    def mark(self):
        with self._cond:
            return len(self.lines)

    def find(self, pattern, since=0):
        with self._cond:
            return [m for m in (re.search(pattern, line) for line in self.lines[since:]) if m]

    def wait(self, pattern, timeout=30.0, since=0, count=1):
        """The count-th match of the regular expression at or after line `since`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                found = [m for m in (re.search(pattern, line) for line in self.lines[since:]) if m]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    tail = "\n".join(self.lines[-40:])
                    raise AssertionError("no line matching %r within %.0f s; last lines:\n%s"
                                         % (pattern, timeout, tail))
                self._cond.wait(min(left, 1.0))

    def join(self, timeout):
        self._thread.join(timeout)


class Probe:
    """The scripted client. Results are the "@ ..." lines of its standard error."""

    def __init__(self, sim, backoff_ms=(200, 1600)):
        self.proc = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.log = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        self.cmd("bundle %s" % sim.bundle_path)
        self.result(r"^@ bundle [1-9]")
        self.cmd("set ap_resolver_url %s" % sim.settings["ap_resolver_url"])
        self.result(r"^@ set 1")
        self.cmd("backoff %d %d" % backoff_ms)
        self.result(r"^@ backoff")

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def result(self, pattern, timeout=30.0, since=0, count=1):
        return self.err.wait(pattern, timeout, since, count)

    def results(self, pattern, since=0):
        return self.err.find(pattern, since)

    def call(self, line, pattern, timeout=60.0):
        """Sends a command and waits for its result line (only lines after the command count)."""
        since = self.err.mark()
        self.cmd(line)
        return self.result(pattern, timeout, since)

    def login(self, sim, auth_data=None):
        assert int(self.call("connect", r"^@ connect (-?\d+)").group(1)) >= 0
        user = sim.user
        m = self.call("login %s %d %s" % (user["username"], user["auth_type"],
                                          auth_data or user["auth_data"]), r"^@ login (\d+)")
        return int(m.group(1))

    def close(self):
        """Ends the probe; returns its exit status and standard error lines."""
        try:
            if self.proc.poll() is None:
                try:
                    self.cmd("quit")
                    self.proc.stdin.close()
                except OSError:
                    pass
                self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.join(10)
            self.err.join(10)
        return self.proc.returncode, list(self.err.lines)


def _dispatched(record):
    return record["cmd"] not in (CMD_PING, CMD_WELCOME)


def dispatched(sim, session, at_least=0):
    """Packets the access point sent to one session that the client's dispatcher handles
    (everything but pings and the login answer), once there are at least `at_least` (the
    simulator records a packet just after writing it)."""
    if at_least:
        sim.ap.sent.wait(pred=_dispatched, count=at_least, timeout=30, session=session)
    return [r for r in sim.ap.sent.items(session=session) if _dispatched(r)]
