"""The velora binary's controller bridge against the simulator's hub: registration, heartbeats,
retries after a rejected registration or a lost hub, and the answers to the controller's
commands before any session exists. The test process moves into a network namespace of its
own first (loopback plus an unconnected veth address for the daemon's network wait), so the
daemon's zeroconf port stays private; the hub listens on a socket in a temporary directory."""
import ctypes
import os
import signal
import struct
import subprocess

import pytest

import testlib  # noqa: F401  (puts the simulator on the import path)
from apsession_env import Lines
from velora_sim.hub import Hub

VELORA = os.environ.get("VELORA_BIN", "")
CLONE_NEWNET = 0x40000000
ANSWER = b"\x02\x06\x23"


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not VELORA:
        pytest.skip("VELORA_BIN not set")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.skip("cannot create a network namespace: errno %d" % ctypes.get_errno())
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", "vb0", "type", "veth", "peer", "name", "vb1"],
                ["ip", "addr", "add", "10.213.78.1/24", "dev", "vb0"],
                ["ip", "link", "set", "vb0", "up"]):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    yield


class Daemon:
    def __init__(self, hub_path, conf):
        conf.write_text("controller_socket = %s\n" % hub_path)
        env = dict(os.environ, VELORA_SETTINGS=str(conf),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/velora-test-bus")
        self.proc = subprocess.Popen([VELORA], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.out = Lines(self.proc.stdout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.join(10)
        assert not self.out.find(r"AddressSanitizer|LeakSanitizer|runtime error:"), "\n".join(self.out.lines)
        return self.proc.returncode


@pytest.fixture(scope="module")
def hub_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("hub")


@pytest.fixture(scope="module")
def linked(hub_dir):
    """One daemon registered with a hub, shared by the command tests."""
    hub = Hub(str(hub_dir / "hub.sock")).start()
    daemon = Daemon(hub.path, hub_dir / "velora.conf")
    try:
        hub.wait_registered(timeout=30)
        yield hub, daemon.out
    finally:
        code = daemon.stop()
        hub.stop()
    assert code == 0


def test_registration_and_heartbeat(linked):
    hub, out = linked
    reg = hub.received.wait(cmd1=0, cmd2=2)
    # Frame 00 0E 00 08 00 02 06 "spotify": 14 bytes, app id 6 and the name.
    assert (reg["length"], reg["payload"]) == (14, "06" + b"spotify".hex())
    assert hub.registrations.items()[0]["accepted"]
    # The first heartbeat goes out right after the registration, without payload.
    hb = hub.received.wait(cmd1=0, cmd2=1, client=reg["client"])
    assert (hb["length"], hb["payload"]) == (6, "")
    out.wait(r"\[INF\]\[\d\d:\d\d:\d\d\] \[uds_client_start:\d+\] Registered as app_id=6")
    out.wait(r"\[Spotify FW_UDS\]\[bridge_thread:\d+\].* spotify bridge connected to controller")
    # The controller's heartbeat is answered.
    assert hub.heartbeat() == ANSWER


def test_version_and_init_records(linked):
    hub, out = linked
    assert hub.version_query() == ANSWER + b"spotify_0.1.0"
    cases = [
        (b"\x00\x03\x00", r"spotify init payload too short: 3"),
        (struct.pack(">HHH", 9, 0, 0) + b"abc", r"spotify init payload length mismatch"),
        (struct.pack(">HHH", 70, 3, 2) + b"d" * 70 + b"bob" + b"xy",
         r"spotify init: device_id=d{63} user=bob$"),
        (struct.pack(">HHH", 3, 200, 0) + b"dev" + b"u" * 200, r"spotify init: device_id=dev user=u{200}$"),
        (struct.pack(">HHH", 3, 300, 0) + b"dev" + b"u" * 300, r"spotify init: device_id=dev user=u{255}$"),
    ]
    for payload, line in cases:
        mark = out.mark()
        assert hub.request(6, 0, payload) == ANSWER
        out.wait(r"\[handle_init:\d+\].*" + line, since=mark)


def test_track_information_before_any_track(linked):
    hub, out = linked
    info = hub.track_info()
    assert bytes.fromhex(info["raw"]) == bytes.fromhex("02052514") + bytes(10) + b"\x02" + bytes(25)
    assert info["length_ok"]
    out.wait(r"trk  is NULL")


def test_player_commands_without_a_session(linked):
    hub, out = linked
    mark = out.mark()
    hub.player_command(3)
    out.wait(r"\[handle_player_msg:\d+\].* spotify player ctrl=3", since=mark)
    out.wait(r"SpotifyApi not initialized, call spotify_player_init\(\) first", since=mark)
    # Nothing is answered: the next frame of the app with that command is the track query's.
    assert hub.track_info()["channels"] == 2


def test_rejected_registration_is_retried(tmp_path):
    hub = Hub(str(tmp_path / "hub.sock")).start()
    hub.faults.set("reject_registration", count=2)
    daemon = Daemon(hub.path, tmp_path / "velora.conf")
    try:
        accepted = hub.wait_registered(timeout=30)
        regs = hub.registrations.items()
        assert [r["accepted"] for r in regs] == [False, False, True]
        assert len({r["client"] for r in regs}) == 3           # a new connection each time
        assert accepted["client"] == regs[-1]["client"]
        assert len(daemon.out.find(r"\[ERR\].*\[uds_client_start:\d+\] Registration rejected")) == 2
    finally:
        code = daemon.stop()
        hub.stop()
    assert code == 0


def test_lost_hub_is_reconnected(tmp_path):
    path = str(tmp_path / "hub.sock")
    hub = Hub(path).start()
    daemon = Daemon(path, tmp_path / "velora.conf")
    try:
        hub.wait_registered(timeout=30)
        hub.stop()
        # The bridge sees the link close (or its next heartbeat fail) and reconnects to the hub
        # that listens there now.
        hub = Hub(path).start()
        hub.wait_registered(timeout=30)
        daemon.out.wait(r"\[WRN\].*\[bridge_thread:\d+\].* (HB fail|link to controller lost), reconnect")
        assert hub.version_query() == ANSWER + b"spotify_0.1.0"
    finally:
        code = daemon.stop()
        hub.stop()
    assert code == 0


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_goodbye_before_the_process_exits(tmp_path, sig):
    hub = Hub(str(tmp_path / "hub.sock")).start()
    daemon = Daemon(hub.path, tmp_path / "velora.conf")
    try:
        client = hub.wait_registered(timeout=30)["client"]
        daemon.proc.send_signal(sig)
        code = daemon.stop()
        bye = hub.received.wait(cmd1=0, cmd2=9, client=client, timeout=10)
        assert (bye["length"], bye["payload"]) == (6, "")
        # It is the link's last frame, and the link closed after it.
        assert hub.received.items(client=client)[-1] == bye
        testlib.wait_until("the link's close", lambda: hub.connections.items(client=client, event="closed"))
    finally:
        daemon.stop()
        hub.stop()
    assert code == 0
