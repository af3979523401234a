"""The daemon under a service manager's watchdog, with a notification socket of the test's own
(as systemd passes NOTIFY_SOCKET and WATCHDOG_USEC): it says READY=1 once its zeroconf endpoint
answers, pings WATCHDOG=1 while its threads make progress, and stops pinging once one thread is
frozen (the test build's hook: SIGUSR2 sent to that one thread stops it for good)."""
import ctypes
import os
import signal
import socket
import threading

import pytest

import testlib
from apsession_env import Simulator
from velora_sim.hub import Hub

HOOKS = testlib.built("velora_test_hooks")
ALSA_CONF = testlib.built("tests", "alsa", "alsa-pacedfile.conf")
# systemd's WATCHDOG_USEC: pings every second, a thread silent for 4 s counts as stuck.
WATCHDOG_USEC = 2000000

pytestmark = pytest.mark.skipif(not testlib.BUILD_DIR, reason="VELORA_BUILD_DIR not set")


class NotifySocket:
    """The service manager's end: an AF_UNIX datagram socket; every message it receives."""

    def __init__(self, path):
        self.path = path
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.2)
        self.messages = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.messages.extend(data.decode(errors="replace").split("\n"))
                self._cond.notify_all()

    def wait(self, pred, what, timeout=30.0):
        """Waits until pred(messages) is true; fails after timeout."""
        with self._cond:
            assert self._cond.wait_for(lambda: pred(list(self.messages)), timeout), \
                "timed out waiting for %s; received %r" % (what, self.messages)
            return list(self.messages)

    def after(self, marker, seconds):
        """The messages from `marker` on, once `seconds` more have passed (a quiet period:
        what must not come is given that long to come)."""
        with self._cond:
            self._cond.wait_for(lambda: False, seconds)
            return self.messages[self.messages.index(marker):]

    def close(self):
        self._stop = True
        self._thread.join(5)
        self.sock.close()


def thread_id(pid, name):
    """The id of the daemon's thread called `name` (its comm)."""
    for tid in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            if f.read().strip() == name:
                return int(tid)
    return None


def test_ready_then_pings_until_a_thread_is_frozen(tmp_path):
    assert os.path.exists(HOOKS), "velora_test_hooks not built: %s" % HOOKS
    hub = Hub(str(tmp_path / "hub.sock")).start()
    notify = NotifySocket(str(tmp_path / "notify.sock"))
    conf = tmp_path / "velora.conf"
    conf.write_text("controller_socket = %s\n" % hub.path)
    env = testlib.daemon_env(conf, NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=WATCHDOG_USEC)
    proc = testlib.Proc(testlib.in_private_network([HOOKS]), env=env)
    try:
        notify.wait(lambda m: "READY=1" in m, "READY=1")
        hub.wait_registered(timeout=30)
        # Regular pings once ready.
        seen = notify.wait(lambda m: m[m.index("READY=1"):].count("WATCHDOG=1") >= 3, "three pings")
        assert not proc.find(r"^watchdog: "), proc.output()

        # The controller bridge marks progress every turn; frozen, it goes silent.
        tid = testlib.wait_until("the bridge thread", lambda: thread_id(proc.proc.pid, "fw_bridge"))
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.tgkill(proc.proc.pid, tid, signal.SIGUSR2) == 0, ctypes.get_errno()
        proc.wait(r"^watchdog: the controller bridge has made no progress for \d+ ms: watchdog pings stopped$")
        stuck = "STATUS=The controller bridge is stuck"
        notify.wait(lambda m: stuck in m, stuck)
        # Three ping intervals after the daemon said so: not one ping more.
        after = notify.after(stuck, 3 * WATCHDOG_USEC / 1e6 / 2)
        assert "WATCHDOG=1" not in after, after
        assert proc.running()
        assert seen.index("READY=1") >= 0
    finally:
        # A frozen thread is never joined: the process is killed, as systemd would.
        proc.stop(signal.SIGKILL)
        notify.close()
        hub.stop()
    testlib.assert_no_sanitizer_report(proc)


def test_a_frozen_decoder_stops_the_pings_while_playing(tmp_path):
    """A whole session plays (hand-over, login, a list of three tracks) without one stalled
    thread; the decoder frozen in the middle of a track stops the pings."""
    assert os.path.exists(HOOKS), "velora_test_hooks not built: %s" % HOOKS
    testlib.skip_unless_daemon_can_play(ALSA_CONF)
    hub_path = str(tmp_path / "hub.sock")
    sim = Simulator(hub_path=hub_path, extra_settings={"controller_socket": hub_path})
    sim.start()
    notify = NotifySocket(str(tmp_path / "notify.sock"))
    env = testlib.daemon_env(sim.settings_path, ALSA_CONFIG_PATH=ALSA_CONF,
                             VELORA_PCM_CAPTURE=str(tmp_path / "capture.wav"),
                             NOTIFY_SOCKET=notify.path, WATCHDOG_USEC=WATCHDOG_USEC)
    proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$1"', str(tmp_path), HOOKS], env=env)
    try:
        ctl = sim.controller
        notify.wait(lambda m: "READY=1" in m, "READY=1")
        ctl.wait_for_device(timeout=60)
        assert ctl.hand_over()["status"] == 200
        ctl.wait_ready(timeout=60)
        ctl.load([sim.catalogue.item(k) for k in ("a440", "steps", "c523")], index=0)
        proc.wait(r"current track name: A440")
        proc.wait(r"TrackPlayer.cpp.*[ m]Playing$")
        # Three pings with every thread busy: nobody is taken for stuck.
        pings = len(notify.wait(lambda m: True, "anything"))
        notify.wait(lambda m: m[pings:].count("WATCHDOG=1") >= 3, "three pings while playing")
        assert not proc.find(r"^watchdog: "), proc.output()

        tid = testlib.wait_until("the decoder thread", lambda: thread_id(proc.proc.pid, "decoder"))
        libc = ctypes.CDLL(None, use_errno=True)
        assert libc.tgkill(proc.proc.pid, tid, signal.SIGUSR2) == 0, ctypes.get_errno()
        proc.wait(r"^watchdog: the decoder has made no progress for \d+ ms: watchdog pings stopped$")
        stuck = "STATUS=The decoder is stuck"
        notify.wait(lambda m: stuck in m, stuck)
        after = notify.after(stuck, 3 * WATCHDOG_USEC / 1e6 / 2)
        assert "WATCHDOG=1" not in after, after
    finally:
        proc.stop(signal.SIGKILL)
        notify.close()
        sim.stop()
    testlib.assert_no_sanitizer_report(proc)


def test_without_notify_socket_nothing_changes(tmp_path):
    """No NOTIFY_SOCKET: the daemon starts, serves and stops as before (no watchdog lines)."""
    if not testlib.VELORA:
        pytest.skip("VELORA_BIN not set")
    hub = Hub(str(tmp_path / "hub.sock")).start()
    conf = tmp_path / "velora.conf"
    conf.write_text("controller_socket = %s\n" % hub.path)
    env = testlib.daemon_env(conf, WATCHDOG_USEC=WATCHDOG_USEC)
    env.pop("NOTIFY_SOCKET", None)
    proc = testlib.Proc(testlib.in_private_network([testlib.VELORA]), env=env)
    try:
        hub.wait_registered(timeout=30)
        proc.wait(r"Server listening on port 7864")
    finally:
        rc = proc.stop(signal.SIGTERM)
        hub.stop()
    assert rc == 0, proc.output()
    assert not proc.find(r"^watchdog: "), proc.output()
    testlib.assert_no_sanitizer_report(proc)
