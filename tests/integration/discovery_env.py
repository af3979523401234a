"""Helpers of the discovery integration tests: the C++ test driver as a subprocess, the
simulator package on the import path, and a pair of network namespaces with their own D-Bus
and avahi-daemon (scripts in tests/env)."""
import json
import os
import select
import shutil
import subprocess
import sys
import time
import uuid

SOURCE_DIR = os.environ.get("VELORA_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "../..")))
BUILD_DIR = os.environ.get("VELORA_BUILD_DIR", "")
VELORA = os.environ.get("VELORA_BIN", "")
TOOL = os.path.join(BUILD_DIR, "tests", "discovery_tool") if BUILD_DIR else ""
ENV_DIR = os.path.join(SOURCE_DIR, "tests", "env")

sys.path.insert(0, os.path.join(SOURCE_DIR, "sim"))


class Proc:
    """A child process whose standard output is read line by line with bounded waits."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env or os.environ.copy())
        self.lines = []
        self._buf = b""

    def _pump(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not ready:
            return False
        chunk = os.read(self.proc.stdout.fileno(), 65536)
        if not chunk:
            return None
        self._buf += chunk
        while b"\n" in self._buf:
            line, self._buf = self._buf.split(b"\n", 1)
            self.lines.append(line.decode(errors="replace"))
        return True

    def wait_line(self, pred, timeout=30.0, start=0):
        """Returns the first line from index `start` on that satisfies pred (bounded wait)."""
        deadline = time.monotonic() + timeout
        i = start
        while True:
            while i < len(self.lines):
                if pred(self.lines[i]):
                    return self.lines[i]
                i += 1
            left = deadline - time.monotonic()
            if left <= 0 or self._pump(min(left, 0.5)) is None:
                raise AssertionError("no matching line; output so far:\n" + "\n".join(self.lines))

    def wait_json(self, key, timeout=30.0, start=0):
        line = self.wait_line(lambda l: l.startswith("{") and key in json.loads(l), timeout, start)
        return json.loads(line)

    def send(self, text):
        self.proc.stdin.write(text.encode())
        self.proc.stdin.flush()

    def output(self):
        return "\n".join(self.lines)

    def stop(self, timeout=20):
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
        while self._pump(0) is True:
            pass
        return self.proc.returncode


def tool(*args, env=None):
    return Proc([TOOL] + list(args), env=env)


def have_netns_tools():
    return os.geteuid() == 0 and all(shutil.which(t) for t in ("ip", "dbus-daemon", "avahi-daemon", "avahi-browse"))


class NetnsPair:
    """Receiver and controller namespaces joined by a veth pair, each with its own D-Bus and
    (optionally) avahi-daemon. Names are unique per instance; always call down()."""

    def __init__(self, rundir, avahi_in_receiver=True):
        tag = uuid.uuid4().hex[:8]
        self.rundir = str(rundir)
        self.env = dict(os.environ, AVT_R="vr" + tag, AVT_C="vc" + tag,
                        AVT_NO_AVAHI_R="" if avahi_in_receiver else "1")
        self.r_ns, self.c_ns = self.env["AVT_R"], self.env["AVT_C"]
        self.r_bus = "unix:path=%s/%s.bus" % (self.rundir, self.r_ns)
        self.c_bus = "unix:path=%s/%s.bus" % (self.rundir, self.c_ns)
        self.r_ip, self.c_ip = "10.213.0.1", "10.213.0.2"

    def up(self):
        subprocess.run(["sh", os.path.join(ENV_DIR, "netns-up.sh"), self.rundir], env=self.env, check=True,
                       timeout=60, capture_output=True)
        return self

    def start_receiver_avahi(self):
        subprocess.run(["sh", os.path.join(ENV_DIR, "avahi-start.sh"), self.rundir, self.r_ns, "av0", "testrecv"],
                       env=self.env, check=True, timeout=60, capture_output=True)

    def down(self):
        subprocess.run(["sh", os.path.join(ENV_DIR, "netns-down.sh"), self.rundir], env=self.env, timeout=60,
                       capture_output=True)

    def in_receiver(self, argv):
        return ["ip", "netns", "exec", self.r_ns] + argv

    def in_controller(self, argv):
        return ["ip", "netns", "exec", self.c_ns] + argv

    def browse(self, service_type, want=lambda rec: True, attempts=20):
        """Resolved avahi-browse records (lists of fields) seen from the controller side;
        retried (bounded) until one satisfies `want`."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.c_bus)
        recs = []
        for _ in range(attempts):
            res = subprocess.run(self.in_controller(["avahi-browse", "-rtp", service_type]), env=env,
                                 capture_output=True, timeout=30)
            recs = [l.split(";") for l in res.stdout.decode(errors="replace").splitlines() if l.startswith("=")]
            if any(want(r) for r in recs):
                return recs
            time.sleep(0.5)
        return recs
