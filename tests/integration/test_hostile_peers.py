"""The velora binary under hostile or broken peers: silent and slow clients of the zeroconf
endpoint, trickling servers during login, the end of the session, outside text in the log.
The test process moves into a network namespace of its own first (loopback plus an
unconnected veth address for the daemon's network wait), so port 7864 and every connection
stay private to it."""
import ctypes
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

import testlib
from apsession_env import PROBE, Probe, Simulator

VELORA = testlib.VELORA
CLONE_NEWNET = 0x40000000
PORT = 7864
# A hub path of its own: the daemon's bridge must not reach another test's hub.
PRIVATE_HUB = "/nonexistent/velora-test-hub.sock"


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not VELORA:
        pytest.skip("VELORA_BIN not set")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.skip("cannot create a network namespace: errno %d" % ctypes.get_errno())
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", "vl0", "type", "veth", "peer", "name", "vl1"],
                ["ip", "addr", "add", "10.213.77.1/24", "dev", "vl0"],
                ["ip", "link", "set", "vl0", "up"]):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    yield


class Daemon(testlib.Proc):
    """One run of the velora binary in this test's network namespace."""

    def __init__(self, settings_path):
        super().__init__([VELORA], env=testlib.daemon_env(settings_path))

    def exit_status(self, timeout=60):
        """The exit status of a daemon that ends by itself."""
        status = self.proc.wait(timeout=timeout)
        self.out.join(10)
        return status

    def stop(self, sig=signal.SIGTERM, timeout=30):
        status = super().stop(sig, timeout)
        testlib.assert_no_sanitizer_report(self)
        return status


@pytest.fixture
def settings(tmp_path):
    path = tmp_path / "velora.conf"
    path.write_text("device_name = Hostile_Test\ncontroller_socket = %s\n" % PRIVATE_HUB)
    return str(path)


@pytest.fixture
def daemon(settings):
    d = Daemon(settings)
    try:
        yield d
    finally:
        d.stop()


@pytest.fixture
def sim():
    s = Simulator(extra_settings={"controller_socket": PRIVATE_HUB})
    try:
        s.start()
        yield s
    finally:
        s.stop()


def hand_over(sim, **kwargs):
    # The endpoint may answer 404 for a moment while its routes are being registered.
    for _ in range(300):
        try:
            sim.controller.wait_for_device(timeout=60)
            break
        except RuntimeError:
            time.sleep(0.2)
    assert sim.controller.hand_over(**kwargs)["status"] == 200


def request(raw, timeout=30):
    """Sends one raw request to the endpoint; every byte written back until the server closes."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk


def get_info(timeout=30):
    raw = request(b"GET /spotify_info HTTP/1.1\r\nHost: x\r\n\r\n", timeout)
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200"), raw
    return json.loads(body)


def wait_for_endpoint(daemon):
    daemon.wait(r"Server listening on port 7864", timeout=60)
    # The routes are registered right after the server starts; a bounded number of tries.
    for _ in range(200):
        try:
            return get_info()
        except (OSError, AssertionError):
            if daemon.proc.poll() is not None:
                raise
            time.sleep(0.05)
    return get_info()


def still_waiting(sock):
    """True when the server has neither answered nor closed the connection."""
    sock.setblocking(False)
    try:
        return sock.recv(1) != b""
    except BlockingIOError:
        return True
    finally:
        sock.setblocking(True)


def test_silent_connections_do_not_hold_the_endpoint(daemon):
    wait_for_endpoint(daemon)
    silent = [socket.create_connection(("127.0.0.1", PORT), timeout=10) for _ in range(12)]
    try:
        info = get_info()
        assert info["remoteName"] == "Hostile_Test"
        # Answered while every silent connection still waits: none of them held a worker
        # (a worker that had taken one up would have closed it after its request time-out).
        assert all(still_waiting(s) for s in silent)
    finally:
        for s in silent:
            s.close()


def test_slow_post_body_is_refused_and_holds_nobody(daemon):
    wait_for_endpoint(daemon)
    slow = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    stop = threading.Event()
    sent = threading.Semaphore(0)

    def trickle():
        # One byte every 2 s of an announced 64 KiB body, for at most two minutes.
        for _ in range(60):
            try:
                slow.sendall(b"a")
            except OSError:
                return
            sent.release()
            if stop.wait(2.0):
                return

    slow.sendall(b"POST /spotify_info HTTP/1.1\r\nHost: x\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 65536\r\n\r\n")
    dripper = threading.Thread(target=trickle, daemon=True)
    dripper.start()
    try:
        for _ in range(2):
            assert sent.acquire(timeout=30)
        # The slow request is being read meanwhile; the information document still comes.
        assert get_info()["remoteName"] == "Hostile_Test"
        answer = b""
        while True:
            chunk = slow.recv(4096)
            if not chunk:
                break
            answer += chunk
        assert answer.startswith(b"HTTP/1.1 408"), answer
        daemon.wait(r"Request body not complete within 5000 ms")
        assert len(daemon.find(r"Request body not complete within 5000 ms")) == 1
        assert not daemon.find(r"Received zeroauth POST data")
    finally:
        stop.set()
        dripper.join(10)
        slow.close()


@pytest.mark.parametrize("fault,reason", [("decline_login", r"Failed to authenticate"),
                                          ("empty_resolver", r"Failed to connect to AP")])
def test_failed_session_exits_3_and_a_fresh_start_advertises_again(sim, fault, reason):
    getattr(sim, fault)()
    first = Daemon(sim.settings_path)
    try:
        hand_over(sim)
        assert first.exit_status() == 3
        first.out.join(10)
        first.wait(reason)
        first.wait(r"The session has ended after a failed connection or login: exiting with status 3")
        # Cleaned up as at SIGTERM: the connect task ended before the process.
        first.wait(r"Spotify player deinitialized")
    finally:
        first.stop()
    second = Daemon(sim.settings_path)
    try:
        assert wait_for_endpoint(second)["remoteName"] == "Velora_Speaker"
        second.wait(r"\[mDNS\] 准备注册服务: Velora_Speaker")
    finally:
        second.stop()
    assert second.proc.returncode == 0


def test_close_request_ends_the_process_with_status_0(sim):
    daemon = Daemon(sim.settings_path)
    try:
        hand_over(sim)
        daemon.wait(r"Logged in to the access point as simuser", timeout=60)
        assert sim.controller.close_device() == b""
        assert daemon.exit_status() == 0
        daemon.out.join(10)
        for line in (r"Zeroconf server closed", r"Session loop exited, starting cleanup\.\.\.",
                     r"The session has ended after a close request: exiting with status 0"):
            daemon.wait(line)
    finally:
        daemon.stop()


@pytest.mark.parametrize("fault,line,failure", [
    ("trickle_resolver", r"the exchange did not complete before its deadline", r"Failed to connect to AP"),
    ("trickle_ap_hello", r"Access point too slow: read of \d+ bytes not complete before the deadline",
     r"Failed to connect to AP"),
    ("trickle_login_answer", r"Access point too slow: read of \d+ bytes not complete before the deadline",
     r"Failed to authenticate"),
])
def test_trickling_server_fails_the_login_at_its_deadline(sim, fault, line, failure):
    getattr(sim, fault)(interval=2.0)
    daemon = Daemon(sim.settings_path)
    try:
        hand_over(sim)
        assert daemon.exit_status() == 3
        daemon.out.join(10)
        assert len(daemon.find(line)) == 1, daemon.output()
        daemon.wait(failure)
    finally:
        daemon.stop()


def test_stop_interrupts_a_connection_to_an_access_point_that_never_answers(sim):
    # A listener whose accept queue is full drops every further connection request unanswered.
    silent_ap = socket.socket()
    silent_ap.bind(("127.0.0.1", 0))
    silent_ap.listen(0)
    filler = socket.create_connection(silent_ap.getsockname(), timeout=10)
    sim.resolver_ap("127.0.0.1:%d" % silent_ap.getsockname()[1])
    daemon = Daemon(sim.settings_path)
    try:
        hand_over(sim)
        daemon.wait(r"Resolved IPv4 address: 127\.0\.0\.1", timeout=60)
        daemon.proc.send_signal(signal.SIGTERM)
        assert daemon.exit_status() == 0
        daemon.out.join(10)
        daemon.wait(r"Spotify player deinitialized")
        # The stop ended the first attempt: its connect time-out never expired and no retry followed.
        assert not daemon.find(r"TCP connection not established within|Connection attempt 2"), daemon.output()
    finally:
        daemon.stop()
        filler.close()
        silent_ap.close()


def test_user_name_with_line_breaks_and_escapes_is_logged_on_one_line(sim):
    name = "a\r\nInjected: x\x1b[31m"
    daemon = Daemon(sim.settings_path)
    try:
        hand_over(sim, username=name)
        daemon.wait(r"Credentials received for user", timeout=60)
        assert daemon.exit_status() == 3  # the access point knows no such user
        daemon.out.join(10)
        lines = [l for l in daemon.lines if "Credentials received for user" in l]
        assert len(lines) == 1 and lines[0].endswith(r"Credentials received for user a\r\nInjected: x\x1b[31m")
        assert not [l for l in daemon.lines if l.startswith("Injected") or "\r" in l.rstrip("\r")]
    finally:
        daemon.stop()


@pytest.mark.skipif(not PROBE or not os.path.exists(PROBE), reason="probe not built")
def test_disconnect_interrupts_a_reconnection_to_an_access_point_that_never_answers(sim):
    silent_ap = socket.socket()
    silent_ap.bind(("127.0.0.1", 0))
    silent_ap.listen(0)
    filler = socket.create_connection(silent_ap.getsockname(), timeout=10)
    probe = Probe(sim)
    try:
        assert probe.login(sim) > 0
        probe.call("start", r"^@ started")
        sim.resolver_ap("127.0.0.1:%d" % silent_ap.getsockname()[1])
        mark = probe.log.mark()
        sim.drop_ap_connection()
        probe.log.wait(r"Resolved IPv4 address: 127\.0\.0\.1", since=mark, timeout=60)
        probe.call("disconnect", r"^@ disconnected")
        # The stop ended the connection attempt under way: no time-out expired, no retry followed.
        assert not probe.log.find(r"TCP connection not established within|Connection attempt 2", since=mark)
    finally:
        status, err = probe.close()
        filler.close()
        silent_ap.close()
    assert status == 0, "\n".join(err[-40:])
