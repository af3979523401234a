"""The device-controller hub against a raw UNIX-socket app written here, and the simulator as
a child process (sim/run and the SimProcess control channel), stopped by signal."""

import json
import os
import signal
import socket
import ssl
import struct
import subprocess
import threading
import urllib.request

import pytest

import testlib
from velora_sim import SimProcess
from velora_sim.hub import Hub

REGISTER = bytes.fromhex("0000000e" "000e0008" "0002" "06") + b"spotify"


def read_msg(sock):
    def exact(n):
        buf = b""
        while len(buf) < n:
            chunk = sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf
    n = struct.unpack(">I", exact(4))[0]
    return exact(n)


def frame(cmd1, cmd2, payload=b""):
    return struct.pack(">IHHBB", len(payload) + 6, len(payload) + 6, len(payload), cmd1,
                       cmd2) + payload


@pytest.fixture
def hub(tmp_path):
    h = Hub(str(tmp_path / "hub.sock"), heartbeat_interval=0.1).start()
    try:
        yield h
    finally:
        h.stop()


def connect(hub):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(hub.path)
    return s


def test_registration_heartbeat_and_requests(hub):
    app = connect(hub)
    try:
        app.sendall(REGISTER)
        assert read_msg(app) == bytes.fromhex("00070001000300")
        assert hub.wait_registered()["name"] == "spotify"
        assert read_msg(app) == bytes.fromhex("000600000001")      # hub heartbeat
        record = bytes.fromhex("02052514") + struct.pack(">IIBBBBIIIIII", 1500, 4000, 1, 0, 2,
                                                         0, 48000, 0, 4, 2, 0, 0) + b"Songab"

        def answer():   # the app answers the version query and the track query
            for _ in range(500):      # heartbeats arrive in between
                f = read_msg(app)
                if f[4:6] == b"\x06\x01":
                    app.sendall(frame(6, 1, b"\x02\x06\x23spotify_0.1.0"))
                elif f[4:6] == b"\x06\xf7" and f[-1] == 20:
                    app.sendall(frame(6, 0xF7, record))
                    return
        t = threading.Thread(target=answer)
        t.start()
        assert hub.version_query() == b"\x02\x06\x23spotify_0.1.0"
        info = hub.track_info()
        t.join(10)
        assert (info["position_ms"], info["duration_ms"], info["status"], info["channels"],
                info["sample_rate"], info["name"], info["artist"], info["length_ok"]) == \
            (1500, 4000, 1, 2, 48000, "Song", "ab", True)
        hub.player_command(3)
        f = read_msg(app)
        while f[4:6] == b"\x00\x01":
            f = read_msg(app)
        assert f == bytes.fromhex("000a0004" "06f7" "5a018003")   # bytes before the code not zero
    finally:
        app.close()


def test_rejected_registration_and_oversized_message(hub):
    hub.faults.set("reject_registration")
    app = connect(hub)
    try:
        app.sendall(REGISTER)
        assert read_msg(app)[6:] == b"\x01"
        app.sendall(struct.pack(">I", 8193) + b"\0" * 16)
        with pytest.raises((EOFError, ConnectionResetError)):
            read_msg(app)
        assert "8193" in hub.errors.wait()["error"]
    finally:
        app.close()


def test_stale_socket_file_is_replaced_and_live_one_refused(tmp_path):
    path = str(tmp_path / "stale.sock")
    dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    dead.bind(path)
    dead.close()
    h = Hub(path).start()
    try:
        with pytest.raises(RuntimeError):
            Hub(path).start()
    finally:
        h.stop()
    assert not os.path.exists(path)


def test_sim_process_control_and_clean_stop(tmp_path):
    hub_path = str(tmp_path / "hub.sock")
    proc = SimProcess(str(tmp_path / "work"), args=["--ping-interval", "0", "--hub", hub_path])
    with proc:
        assert os.path.exists(proc.settings_path) and os.path.exists(hub_path)
        assert proc.status["ap_address"] == proc.call("ap_address")
        proc.empty_resolver(count=1)
        assert proc.faults.active()["empty_resolver"]["count"] == 1
        ctx = ssl.create_default_context(cafile=proc.status["ca_pem"])
        url = proc.status["urls"]["resolver"] + "/"
        assert json.load(urllib.request.urlopen(url, context=ctx, timeout=10)) == {"ap_list": []}
        assert proc.resolver.requests.count() == 1
        with pytest.raises(TimeoutError):
            proc.ap.logins.wait(username="nobody", timeout=0.2)
        pid = proc.proc.pid
    assert proc.proc.returncode == 0
    assert not os.path.exists(hub_path) and not os.path.exists(proc.control_path)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_run_script_prints_settings_path_and_stops_on_sigint():
    run = os.path.join(testlib.SIM_DIR, "run")
    p = subprocess.Popen([run, "--ping-interval", "0"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True)
    try:
        path = p.stdout.readline().strip()
        keys = [line.split(" = ")[0] for line in open(path) if " = " in line]
        assert "ap_resolver_url" in keys and "client_secret" in keys
        p.send_signal(signal.SIGINT)
        assert p.wait(30) == 0
        assert not os.path.exists(os.path.dirname(path))     # its temporary workdir is gone
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)


def registered_app(hub):
    mark = hub.registrations.mark()
    app = connect(hub)
    app.sendall(REGISTER)
    assert read_msg(app) == bytes.fromhex("00070001000300")
    hub.wait_registered(since=mark)
    return app


def test_late_and_missing_registration_answers(hub):
    hub.late_registration(0.3)
    app = connect(hub)
    try:
        app.sendall(REGISTER)
        # Heartbeats run every 0.1 s, yet the answer is the first frame the app gets.
        assert read_msg(app) == bytes.fromhex("00070001000300")
        assert hub.registrations.wait()["answer"] == "late"
    finally:
        app.close()
    hub.no_registration_answer()
    app = connect(hub)
    try:
        app.sendall(REGISTER)
        unanswered = hub.registrations.wait(answer="none")
        assert unanswered["accepted"] is False
        # The first app may not be gone from the hub's list yet; the unanswered one is never
        # counted as registered.
        assert unanswered["client"] not in [c.cid for c in hub.clients(registered=True)]
    finally:
        app.close()


def test_heartbeat_answer_and_malformed_frames(hub):
    app = registered_app(hub)
    try:
        done = threading.Event()

        def answer():
            try:
                for _ in range(500):
                    if done.is_set():
                        return
                    if read_msg(app) == bytes.fromhex("000600000001"):
                        # the app's own heartbeat first: it is no answer to the controller's
                        app.sendall(frame(0, 1) + frame(0, 1, b"\x02\x06\x23"))
            except (OSError, EOFError):
                pass                # the test closed the app
        t = threading.Thread(target=answer)
        t.start()
        mark = hub.received.mark()
        try:
            assert hub.heartbeat() == b"\x02\x06\x23"
        finally:
            done.set()
        assert hub.received.items()[mark]["payload"] == ""
        # message length 10 around a frame whose total length says 9
        app.sendall(struct.pack(">I", 10) + bytes.fromhex("0009000300010206" "2300"))
        assert "total length 9" in hub.malformed.wait()["problems"][0]
    finally:
        app.close()
        t.join(10)


@pytest.mark.parametrize("offset, value", [(13, 1), (15, 1), (20, 7), (0, 3)])
def test_track_information_reserved_bytes(hub, offset, value):
    app = registered_app(hub)
    good = bytearray(bytes.fromhex("02052514") + struct.pack(">IIBBBBIIIIII", 0, 0, 0, 0, 2,
                                                             0, 0, 0, 0, 0, 0, 0))
    good[offset] = value
    try:
        def answer():
            for _ in range(500):
                f = read_msg(app)
                if f[4:6] == b"\x06\xf7":
                    app.sendall(frame(6, 0xF7, bytes(good)))
                    return
        t = threading.Thread(target=answer)
        t.start()
        info = hub.track_info()
        t.join(10)
        assert info["problems"] and hub.malformed.wait(what="track_info")
    finally:
        app.close()


def test_drop_and_raw_frames(hub):
    app = registered_app(hub)
    try:
        hub.send_raw(b"\x00\x00\x00\x06\x00\x06\x00\x05\x06\x01")   # payload length 5 > 0
        f = read_msg(app)
        while f == bytes.fromhex("000600000001"):
            f = read_msg(app)
        assert f == bytes.fromhex("000600050601")
        assert hub.drop_clients() == 1
        with pytest.raises((EOFError, ConnectionResetError)):
            for _ in range(100):
                read_msg(app)
    finally:
        app.close()
