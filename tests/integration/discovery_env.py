"""Helpers of the discovery integration tests: the C++ test driver as a subprocess, the
simulator package on the import path, and a pair of network namespaces with their own D-Bus
and avahi-daemon (scripts in tests/env)."""
import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import time
import uuid

from testlib import BUILD_DIR, ENV_DIR, SOURCE_DIR, VELORA, Proc, built  # noqa: F401

TOOL = built("tests", "discovery_tool")
CLONE_NEWNET = 0x40000000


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

    def stop_receiver_avahi(self, timeout=20.0):
        """Stops the receiver's avahi-daemon (the PID avahi-start.sh recorded) and waits until
        it has gone (a zombie left to the reaper counts as gone)."""
        pid_file = os.path.join(self.rundir, self.r_ns + ".avahi.pid")
        with open(pid_file) as f:
            pid = int(f.read().strip())
        os.remove(pid_file)
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open("/proc/%d/stat" % pid) as f:
                    if f.read().split(") ", 1)[1].startswith("Z"):
                        return
            except FileNotFoundError:
                return
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        raise AssertionError("avahi-daemon %d did not stop" % pid)

    def down(self):
        subprocess.run(["sh", os.path.join(ENV_DIR, "netns-down.sh"), self.rundir], env=self.env, timeout=60,
                       capture_output=True)

    @contextlib.contextmanager
    def inside_controller(self):
        """The calling thread in the controller namespace for the block: the sockets it opens
        and the threads it starts there (a simulator's servers, for one) belong to that side
        of the veth pair. The thread is back in its own namespace afterwards."""
        libc = ctypes.CDLL(None, use_errno=True)

        def enter(fd):
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")

        home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            there = os.open("/run/netns/" + self.c_ns, os.O_RDONLY)
            try:
                enter(there)
            finally:
                os.close(there)
            try:
                yield self
            finally:
                enter(home)
        finally:
            os.close(home)

    def in_receiver(self, argv):
        return ["ip", "netns", "exec", self.r_ns] + argv

    def in_controller(self, argv):
        return ["ip", "netns", "exec", self.c_ns] + argv

    def browse_until(self, service_type, done, attempts=40):
        """Resolved avahi-browse records (lists of fields) seen from the controller side, browsed
        again (bounded) until done(records) holds; the last records either way."""
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.c_bus)
        recs = []
        for _ in range(attempts):
            res = subprocess.run(self.in_controller(["avahi-browse", "-rtp", service_type]), env=env,
                                 capture_output=True, timeout=30)
            recs = [l.split(";") for l in res.stdout.decode(errors="replace").splitlines() if l.startswith("=")]
            if done(recs):
                return recs
            time.sleep(0.25)
        return recs

    def browse(self, service_type, want=lambda rec: True, attempts=20):
        """Records as browse_until gives them, once one satisfies `want`."""
        return self.browse_until(service_type, lambda recs: any(want(r) for r in recs), attempts)
