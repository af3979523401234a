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

from apsession_env import Lines

VELORA = os.environ.get("VELORA_BIN", "")
CLONE_NEWNET = 0x40000000
PORT = 7864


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


class Daemon:
    """One run of the velora binary; its output lines are collected."""

    def __init__(self, settings_path):
        env = dict(os.environ)
        env["VELORA_SETTINGS"] = settings_path
        # No system bus: the mDNS announcement cannot leave through a system Avahi daemon.
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/velora-test-bus"
        self.proc = subprocess.Popen([VELORA], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.out = Lines(self.proc.stdout)

    def exit_status(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.join(10)
        # Address, leak and undefined-behaviour reports of a sanitizer build.
        assert not self.out.find(r"AddressSanitizer|LeakSanitizer|runtime error:"), "\n".join(self.out.lines)


@pytest.fixture
def settings(tmp_path):
    path = tmp_path / "velora.conf"
    path.write_text("device_name = Hostile_Test\n")
    return str(path)


@pytest.fixture
def daemon(settings):
    d = Daemon(settings)
    try:
        yield d
    finally:
        d.stop()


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
    daemon.out.wait(r"Server listening on port 7864", timeout=60)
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
        assert len(daemon.out.find(r"Request body not complete within 5000 ms")) == 1
        assert not daemon.out.find(r"Received zeroauth POST data")
    finally:
        stop.set()
        dripper.join(10)
        slow.close()
