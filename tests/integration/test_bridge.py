"""The velora binary's controller bridge against the simulator's hub: registration, heartbeats,
retries after a rejected registration or a lost hub, and the answers to the controller's
commands before any session exists. The daemon runs in a network namespace of its own (its
zeroconf port stays private); the hub listens on a socket in a temporary directory."""
import struct

import pytest

import testlib
from velora_sim.hub import Hub

ANSWER = b"\x02\x06\x23"

pytestmark = pytest.mark.skipif(not testlib.VELORA, reason="VELORA_BIN not set")


class Daemon:
    """The daemon in a private network namespace, with the hub's path as its controller_socket
    (a UNIX socket path reaches across network namespaces)."""

    def __init__(self, hub_path, conf):
        conf.write_text("controller_socket = %s\n" % hub_path)
        self.proc = testlib.Proc(testlib.in_private_network([testlib.VELORA]), env=testlib.daemon_env(conf))
        self.out = self.proc.out

    def stop(self):
        code = testlib.stop_daemon(self.proc)
        testlib.assert_no_sanitizer_report(self.proc)
        return code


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
    # Every frame kept the framing rules and every answer had the right shape.
    assert hub.malformed.count() == 0, hub.malformed.items()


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


def test_oversized_message_is_dropped_and_the_framing_holds(linked):
    hub, out = linked
    query = struct.pack(">IHHBB", 6, 6, 0, 6, 1)            # a version query, 10 bytes
    body = (query * 820)[:8193]
    answers = hub.received.count(cmd1=6, cmd2=1)
    line = out.mark()
    hub.send_raw(struct.pack(">I", len(body)) + body)
    assert hub.version_query() == ANSWER + b"spotify_0.1.0"
    hub.track_info()                                        # answered after the query
    # Read as messages, the dropped body would have been 819 version queries.
    assert hub.received.count(cmd1=6, cmd2=1) == answers + 1
    out.wait(r"\[ERR\].*\[uds_recv_msg:\d+\] Message too big: 8193 > 8192", since=line)


def test_start_up_order_and_idle_supervision(linked):
    hub, out = linked
    # By now the supervision loop has run many turns with nothing playing.
    hub.heartbeat()
    order = [r"Network is OK! spotify_player start", r"spotify bridge started",
             r"Spotify background task is running\. Main thread entering idle loop\.\.\.",
             r"\[PIC\] downloader init ok", r"Spotify PlayStatus = 0"]
    found = [out.wait(p).string for p in order]
    positions = [out.lines.index(line) for line in found]
    assert positions == sorted(positions), found
    # The stopped player is reported and the record cleared once, not on every turn; with no
    # track name there is no album-art download.
    assert len(out.find(r"Spotify PlayStatus = 0")) == 1
    assert not out.find(r"download started|Error: URL empty")


@pytest.mark.parametrize("fault", ["reject_registration", "no_registration_answer"])
def test_refused_registration_is_retried(tmp_path, fault):
    hub = Hub(str(tmp_path / "hub.sock")).start()
    hub.faults.set(fault, count=2)
    daemon = Daemon(hub.path, tmp_path / "velora.conf")
    try:
        accepted = hub.wait_registered(timeout=30)
        regs = hub.registrations.items()
        assert [r["accepted"] for r in regs] == [False, False, True]
        assert len({r["client"] for r in regs}) == 3           # a new connection each time
        assert accepted["client"] == regs[-1]["client"]
        rejected = daemon.out.find(r"\[ERR\].*\[uds_client_start:\d+\] Registration rejected")
        assert len(rejected) == (2 if fault == "reject_registration" else 0)
        assert hub.version_query() == ANSWER + b"spotify_0.1.0"
    finally:
        code = daemon.stop()
        hub.stop()
    assert code == 0


def test_lost_link_is_reconnected(tmp_path):
    hub = Hub(str(tmp_path / "hub.sock")).start()
    daemon = Daemon(hub.path, tmp_path / "velora.conf")
    try:
        first = hub.wait_registered(timeout=30)
        assert hub.drop_clients() == 1
        # The next heartbeat fails; the bridge connects and registers again.
        again = hub.registrations.wait(timeout=30, accepted=True,
                                       pred=lambda r: r["client"] != first["client"])
        daemon.out.wait(r"\[WRN\].*\[bridge_thread:\d+\].* HB fail, reconnect")
        assert hub.version_query() == ANSWER + b"spotify_0.1.0"
        assert hub.clients(registered=True)[-1].cid == again["client"]
    finally:
        code = daemon.stop()
        hub.stop()
    assert code == 0
