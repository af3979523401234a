"""Smoke test of the simulated access point with a minimal client written here: handshake
(key derivation computed in the test), login, country, ping/pong, Mercury GET with a split
answer, the remote channel in both directions, audio keys and the fault knobs."""

import hashlib
import hmac
import os
import socket
import struct

import pytest

import testlib  # noqa: F401  (puts the simulator on the import path)
from velora_sim import Simulator
from velora_sim.crypto import DH_PRIME
from velora_sim.shannon import Shannon

BAD_MAC = "bad mac"


class Client:
    """edit_hello / edit_response: callables that change the message before it is sent;
    extra_response: raw bytes appended to the encoded challenge answer."""

    def __init__(self, sim, edit_hello=None, edit_response=None, extra_response=b""):
        self.sim = sim
        self.S = sim.schemas
        host, port = sim.ap_address.split(":")
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.seq = 0
        self._edits = (edit_hello, edit_response, extra_response)
        self._handshake()

    def _read(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return buf

    def _handshake(self):
        S = self.S
        private = int.from_bytes(os.urandom(95), "big") + 2
        hello = S.ClientHello()
        hello.build.product, hello.build.platform, hello.build.version = 0, 2, 0x10800000000
        hello.crypto_suites.append(0)
        hello.login_hello.diffie_hellman.public_key = pow(2, private, DH_PRIME).to_bytes(96, "big")
        hello.login_hello.diffie_hellman.known_server_keys = 1
        hello.client_nonce = os.urandom(16)
        hello.padding = b"\x1e"
        hello.features.feature_flag = True
        edit_hello, edit_response, extra_response = self._edits
        if edit_hello:
            edit_hello(hello)
        body = hello.SerializePartialToString()
        hello_packet = b"\x00\x04" + struct.pack(">I", len(body) + 6) + body
        self.sock.sendall(hello_packet)
        head = self._read(4)
        answer_packet = head + self._read(struct.unpack(">I", head)[0] - 4)
        answer = S.APResponseMessage()
        answer.ParseFromString(answer_packet[4:])
        server_key = answer.challenge.login_challenge.diffie_hellman.server_public_key
        shared = pow(int.from_bytes(server_key, "big"), private, DH_PRIME).to_bytes(96, "big")
        data = hello_packet + answer_packet
        mat = b"".join(hmac.new(shared, data + bytes([i]), hashlib.sha1).digest()
                       for i in range(1, 6))
        reply = S.ClientResponsePlaintext()
        reply.login_response.diffie_hellman.hmac = hmac.new(mat[:20], data, hashlib.sha1).digest()
        reply.pow_response.SetInParent()
        reply.crypto_response.SetInParent()
        if edit_response:
            edit_response(reply)
        body = reply.SerializePartialToString() + extra_response
        self.sock.sendall(struct.pack(">I", len(body) + 4) + body)
        self.tx, self.rx = Shannon(mat[20:52]), Shannon(mat[52:84])
        self.tx_n = self.rx_n = 0
        self.tx.nonce_counter(0)
        self.rx.nonce_counter(0)

    def send(self, cmd, payload=b""):
        data = self.tx.encrypt(bytes([cmd]) + struct.pack(">H", len(payload)) + payload)
        self.sock.sendall(data + self.tx.finish(4))
        self.tx_n += 1
        self.tx.nonce_counter(self.tx_n)

    def recv_raw(self):
        head = self.rx.decrypt(self._read(3))
        n = struct.unpack(">H", head[1:])[0]
        payload = self.rx.decrypt(self._read(n)) if n else b""
        ok = self._read(4) == self.rx.finish(4)
        self.rx_n += 1
        self.rx.nonce_counter(self.rx_n)
        return (head[0] if ok else BAD_MAC), payload

    def recv(self, want=None):
        """Next packet (of command `want`), answering pings on the way."""
        for _ in range(50):
            cmd, payload = self.recv_raw()
            if cmd == 0x04 and want != 0x04:
                self.send(0x49, payload)
                continue
            if want is None or cmd == want or cmd == BAD_MAC:
                return cmd, payload
        raise AssertionError("no packet 0x%02x" % want)

    def login(self, username, auth_type, auth_data, edit=None):
        req = self.S.ClientResponseEncrypted()
        req.credentials.username, req.credentials.auth_type = username, auth_type
        req.credentials.auth_data = auth_data
        si = req.system_info
        si.cpu_family, si.os, si.system_information, si.device_id = 0, 0, "velora-player", "ab" * 20
        req.version_string = "velora-1.1"
        if edit:
            edit(req)
        self.send(0xAB, req.SerializePartialToString())
        return self.recv_raw()

    def mercury(self, cmd, uri, method, parts=(), seq_len=8, flags=1):
        self.seq += 1
        h = self.S.Header(uri=uri, method=method).SerializeToString()
        all_parts = [h] + list(parts)
        payload = struct.pack(">H", seq_len) + self.seq.to_bytes(seq_len, "big") + \
            bytes([flags]) + struct.pack(">H", len(all_parts))
        for p in all_parts:
            payload += struct.pack(">H", len(p)) + p
        self.send(cmd, payload)
        return self.seq

    def mercury_reply(self, cmd):
        """Collects one reply (all its packets): (seq, seq_len, header, payload parts, packets)."""
        parts, header, packets = [], None, 0
        for _ in range(20):
            c, p = self.recv(cmd)
            assert c == cmd
            packets += 1
            seq_len = struct.unpack(">H", p[:2])[0]
            seq = int.from_bytes(p[2:2 + seq_len], "big")
            flags, count = p[2 + seq_len], struct.unpack(">H", p[3 + seq_len:5 + seq_len])[0]
            pos, k = 5 + seq_len, 0
            for _ in range(count):
                n = struct.unpack(">H", p[pos:pos + 2])[0]
                part = p[pos + 2:pos + 2 + n]
                pos += 2 + n
                if header is None:
                    header = self.S.Header()
                    header.ParseFromString(part)
                    continue
                if k < len(parts):
                    parts[k] += part
                else:
                    parts.append(part)
                k += 1
            if flags == 1:
                return seq, seq_len, header, parts, packets
        raise AssertionError("reply without final packet")

    def key_request(self, file_id, gid, seq, trailer=b"\x00\x00"):
        self.send(0x0C, file_id + gid + struct.pack(">I", seq) + trailer)

    def close(self):
        self.sock.close()


@pytest.fixture(scope="module")
def sim():
    with Simulator(ping_interval=0.2) as s:
        yield s


@pytest.fixture
def client(sim):
    sim.clear_faults()
    c = Client(sim)
    u = sim.user
    cmd, payload = c.login(u["username"], u["auth_type"], bytes.fromhex(u["auth_data"]))
    assert cmd == 0xAC
    c.welcome = sim.schemas.APWelcome()
    c.welcome.ParseFromString(payload)
    yield c
    c.close()


def test_login_country_and_ping(sim, client):
    assert client.welcome.username == sim.user["username"]
    assert len(client.welcome.reusable_credentials) > 0
    rec = sim.ap.logins.last(result="accepted")
    assert (rec["device_id"], rec["system_information"], rec["version_string"]) == \
        ("ab" * 20, "velora-player", "velora-1.1")
    assert client.recv(0x1B) == (0x1B, sim.country.encode())
    mark = sim.ap.pongs.mark()
    client.recv(0x50)               # product info; the next ping is answered by recv()
    client.mercury(0xB3, "hm://remote/user/%s/" % sim.user["username"], "SUB")
    client.mercury_reply(0xB3)
    assert sim.ap.pongs.wait(since=mark, timeout=10)["matches_ping"]
    # The reusable credentials log in again.
    again = Client(sim)
    try:
        # with the authentication type of the first login (not 1), as the device keeps it
        assert again.login(sim.user["username"], sim.user["auth_type"], client.welcome.reusable_credentials)[0] == 0xAC
    finally:
        again.close()


def test_mercury_metadata_and_remote_channel(sim, client):
    item = sim.catalogue.item("e659")          # answered in three packets
    seq = client.mercury(0xB2, item.metadata_uri, "GET")
    got_seq, _, header, parts, packets = client.mercury_reply(0xB2)
    assert (got_seq, header.uri, header.status_code, packets) == (seq, item.metadata_uri, 200, 3)
    track = sim.schemas.Track()
    track.ParseFromString(parts[0])
    assert (track.gid, track.name, [f.format for f in track.file]) == (item.gid, item.name, [1])
    client.mercury(0xB2, "hm://metadata/3/track/" + "ab" * 16, "GET")
    assert client.mercury_reply(0xB2)[2].status_code == 404
    sim.ap.add_mercury_route("hm://test/split", [b"abcdefg", b"second"], split=3,
                             user_fields=[("MC-Test", "1")])
    client.mercury(0xB2, "hm://test/split", "GET")
    _, _, header, parts, packets = client.mercury_reply(0xB2)
    assert (parts, packets, header.user_fields[0].key) == ([b"abcdefg", b"second"], 3, "MC-Test")

    sim.ap.reply_seq_len = 4
    try:
        seq = client.mercury(0xB2, sim.catalogue.item("restricted").metadata_uri, "GET")
        got_seq, seq_len, header, parts, _ = client.mercury_reply(0xB2)
    finally:
        sim.ap.reply_seq_len = 8
    assert (got_seq, seq_len) == (seq, 4)
    track.ParseFromString(parts[0])
    assert sim.country in track.restriction[0].countries_forbidden
    assert [a.name for a in track.alternative][-1] == sim.catalogue.item("restricted_alt2").name

    channel = "hm://remote/user/%s/" % sim.user["username"]
    client.mercury(0xB3, channel, "SUB")
    assert client.mercury_reply(0xB3)[2].status_code == 200
    ctl = sim.controller
    assert ctl.load(["a440", "c523"], index=1)["reached"] == 1
    _, _, header, parts, _ = client.mercury_reply(0xB5)
    frame = sim.schemas.Frame()
    frame.ParseFromString(parts[0])
    assert header.uri == channel and frame.typ == 20
    # The second entry carries only its uri.
    assert [(t.gid, t.uri) for t in frame.state.track] == [
        (sim.catalogue.item("a440").gid, sim.catalogue.item("a440").uri), (b"", sim.catalogue.item("c523").uri)]
    assert frame.state.playing_track_index == 1

    mine = sim.schemas.Frame(typ=1, ident="device-under-test", seq_nr=0)
    client.mercury(0xB2, channel, "SEND", [mine.SerializeToString()])
    assert client.mercury_reply(0xB2)[2].status_code == 200
    got = ctl.wait_frame("hello", timeout=10)
    assert got["ident"] == "device-under-test" and got["frame"]["seq_nr"] == 0
    client.mercury(0xB3, "hm://remote/user/someoneelse/", "SUB")
    assert client.mercury_reply(0xB3)[2].status_code == 403


def test_audio_keys_and_key_faults(sim, client):
    item = sim.catalogue.item("a440")
    f = item.file(1)
    client.key_request(f.file_id, item.gid, 1)
    assert client.recv(0x0D)[1] == struct.pack(">I", 1) + f.key
    sim.key_error()
    client.key_request(f.file_id, item.gid, 2)
    assert client.recv(0x0E)[1][:4] == struct.pack(">I", 2)
    sim.withhold_key()
    client.key_request(f.file_id, item.gid, 3)
    client.key_request(f.file_id, item.gid, 4)
    assert client.recv(0x0D)[1][:4] == struct.pack(">I", 4)   # 3 was never answered
    other = sim.catalogue.item("c523")
    client.key_request(f.file_id, other.gid, 5)                 # file of another track
    assert client.recv(0x0E)[1][:4] == struct.pack(">I", 5)
    assert [r["answer"] for r in sim.ap.key_requests.items()[-5:]] == \
        ["key", "error", "withheld", "key", "error"]


def test_withheld_mercury_and_corrupt_mac(sim, client):
    sim.withhold_mercury("hm://metadata/", count=1)
    client.mercury(0xB2, sim.catalogue.item("a440").metadata_uri, "GET")
    seq = client.mercury(0xB2, sim.catalogue.item("episode").metadata_uri, "GET")
    got_seq, _, header, parts, _ = client.mercury_reply(0xB2)
    assert got_seq == seq and header.status_code == 200
    episode = sim.schemas.Episode()
    episode.ParseFromString(parts[0])
    assert (episode.number, len(episode.cover_group.image)) == (7, 1)
    sim.corrupt_mac(command=0x04)      # the next ping
    for _ in range(50):
        if client.recv_raw()[0] == BAD_MAC:
            break
    else:
        raise AssertionError("no packet with a bad MAC")
    assert sim.ap.sent.last(corrupted_mac=True)["cmd"] == 0x04


@pytest.mark.parametrize("fault, creds", [
    (None, ("simuser", 1, b"wrong")),
    (None, ("nobody", 1, None)),
    ("decline", None),
])
def test_declined_login(sim, fault, creds):
    sim.clear_faults()
    u = sim.user
    if fault:
        sim.decline_login()
    name, typ, data = creds or (u["username"], u["auth_type"], None)
    c = Client(sim)
    try:
        assert c.login(name, typ, data or bytes.fromhex(u["auth_data"]))[0] == 0xAD
        with pytest.raises((EOFError, ConnectionResetError)):
            c.recv_raw()
    finally:
        c.close()


def test_drop_connection(sim, client):
    assert sim.drop_ap_connection() >= 1
    with pytest.raises((EOFError, ConnectionResetError)):
        for _ in range(20):
            client.recv_raw()


CHANNEL = "hm://remote/user/simuser/"
NO_ANSWER = None


@pytest.mark.parametrize("cmd, uri, method, seq_len, flags, answer", [
    (0xB2, CHANNEL, "SEND", 4, 1, NO_ANSWER),              # requests carry 8-byte sequences
    (0xB2, "hm://metadata/3/track/00", "GET", 8, 0, NO_ANSWER),    # and the final flag
    (0xB3, CHANNEL, "GET", 8, 1, 400),                      # SUB packet with another method
    (0xB4, CHANNEL, "SUB", 8, 1, 400),
    (0xB2, "hm://metadata/3/track/00", "SUB", 8, 1, 400),
    (0xB3, CHANNEL + "more/", "SUB", 8, 1, 400),            # the channel URI is anchored
    (0xB2, CHANNEL[:-1], "SEND", 8, 1, 400),
    (0xB3, "x" + CHANNEL, "SUB", 8, 1, 400),
    (0xB4, CHANNEL + "x", "UNSUB", 8, 1, 400),
    (0xB3, "hm://remote/user/someoneelse/", "SUB", 8, 1, 403),
])
def test_refused_mercury_requests(sim, client, cmd, uri, method, seq_len, flags, answer):
    mark = sim.ap.refused.mark()
    client.mercury(cmd, uri, method, [b"\x08\x01"] if method == "SEND" else (), seq_len, flags)
    if answer is NO_ANSWER:
        # The next answer on 0xB2 belongs to a later, well-formed request.
        seq = client.mercury(0xB2, sim.catalogue.item("a440").metadata_uri, "GET")
        assert client.mercury_reply(0xB2)[0] == seq
    else:
        assert client.mercury_reply(cmd)[2].status_code == answer
    rec = sim.ap.refused.wait(since=mark, timeout=10)
    assert (rec["uri"], rec["method"]) == (uri, method)
    assert not sim.ap.subscribed("simuser")
    assert sim.ap.frames.count(session=rec["session"]) == 0


def _no_build_version(hello):
    hello.build.ClearField("version")


def _two_suites(hello):
    hello.crypto_suites.append(1)


def _short_nonce(hello):
    hello.client_nonce = b"\x01" * 15


def _no_pow(reply):
    reply.ClearField("pow_response")


@pytest.mark.parametrize("kwargs, what", [
    ({"edit_hello": _no_build_version}, "hello"),
    ({"edit_hello": _two_suites}, "hello"),
    ({"edit_hello": _short_nonce}, "hello"),
    ({"edit_response": _no_pow}, "client_response"),
    # crypto_response (field 30) carrying a field: not the empty message
    ({"extra_response": b"\xf2\x01\x02\x08\x01"}, "client_response"),
])
def test_handshake_without_required_fields_is_refused(sim, kwargs, what):
    mark = sim.ap.malformed.mark()
    with pytest.raises((EOFError, ConnectionResetError)):
        c = Client(sim, **kwargs)
        try:
            c.login("simuser", 1, b"x")
            c.recv_raw()
        finally:
            c.close()
    assert sim.ap.malformed.wait(since=mark)["what"] == what


@pytest.mark.parametrize("edit", [
    lambda req: req.system_info.ClearField("device_id"),
    lambda req: req.credentials.ClearField("auth_type"),
    lambda req: req.ClearField("system_info"),
])
def test_login_without_required_fields_is_declined(sim, edit):
    u = sim.user
    mark = sim.ap.malformed.mark()
    c = Client(sim)
    try:
        assert c.login(u["username"], u["auth_type"], bytes.fromhex(u["auth_data"]),
                       edit=edit)[0] == 0xAD
    finally:
        c.close()
    assert sim.ap.malformed.wait(since=mark)["what"] == "login"
    login = sim.ap.logins.last()
    assert login["result"] == "declined" and login["problems"] and login["raw"]


def test_typeless_frame_is_no_hello(sim, client):
    client.mercury(0xB3, CHANNEL, "SUB")
    client.mercury_reply(0xB3)
    mark = sim.controller.frames.mark()
    typeless = sim.schemas.Frame(ident="typeless", seq_nr=0).SerializeToString()
    client.mercury(0xB2, CHANNEL, "SEND", [typeless])
    client.mercury_reply(0xB2)
    hello = sim.schemas.Frame(typ=1, ident="real", seq_nr=1).SerializeToString()
    client.mercury(0xB2, CHANNEL, "SEND", [hello])
    client.mercury_reply(0xB2)
    assert sim.controller.wait_ready(timeout=10, since=mark)["ident"] == "real"
    first = sim.controller.frames.items()[mark]
    assert (first["ident"], first["typ"], first["typeless"]) == ("typeless", None, True)
    assert sim.ap.malformed.last(what="frame")["raw"] == typeless.hex()


def test_audio_key_trailer_and_key_answer_faults(sim, client):
    item = sim.catalogue.item("a440")
    f = item.file(1)
    client.key_request(f.file_id, item.gid, 1, trailer=b"\x00\x01")
    client.key_request(f.file_id, item.gid, 2)
    assert client.recv(0x0D)[1][:4] == struct.pack(">I", 2)    # 1 was not answered
    assert sim.ap.malformed.last(what="audio_key")["problems"] == ["trailer 0001 is not 0000"]

    sim.duplicate_key()
    client.key_request(f.file_id, item.gid, 3)
    assert client.recv(0x0D)[1] == client.recv(0x0D)[1] == struct.pack(">I", 3) + f.key
    sim.unknown_seq("key")
    client.key_request(f.file_id, item.gid, 4)
    assert client.recv(0x0D)[1] == struct.pack(">I", 4 + 0x10000) + f.key
    sim.short_key_answer()
    client.key_request(f.file_id, item.gid, 5)
    assert client.recv(0x0D)[1] == b"\x00\x00"
    sim.delay_key(1.0)
    client.key_request(f.file_id, item.gid, 6)
    client.key_request(f.file_id, item.gid, 7)
    assert [client.recv(0x0D)[1][:4] for _ in range(2)] == [struct.pack(">I", 7),
                                                              struct.pack(">I", 6)]
    assert [r["fault"] for r in sim.faults.fired.items()[-4:]] == \
        ["duplicate_key", "key_unknown_seq", "short_key_answer", "delay_key"]


def test_late_and_unknown_mercury_answers(sim, client):
    a, e = sim.catalogue.item("a440"), sim.catalogue.item("episode")
    sim.delay_mercury(1.0, uri_prefix=a.metadata_uri)
    late = client.mercury(0xB2, a.metadata_uri, "GET")
    now = client.mercury(0xB2, e.metadata_uri, "GET")
    assert [client.mercury_reply(0xB2)[0] for _ in range(2)] == [now, late]
    sim.unknown_seq("mercury")
    seq = client.mercury(0xB2, e.metadata_uri, "GET")
    assert client.mercury_reply(0xB2)[0] == seq + 0x10000
    assert sim.ap.mercury.last(uri=e.metadata_uri)["answer_seq"] == seq + 0x10000


def test_ids_are_exact_bytes(sim, client):
    lead0 = sim.catalogue.item("lead0")
    assert len(lead0.gid) == 15 and lead0.hex[0] != "0"
    for uri, status in ((lead0.metadata_uri, 200),
                        ("hm://metadata/3/track/00" + lead0.hex, 404)):
        client.mercury(0xB2, uri, "GET")
        assert client.mercury_reply(0xB2)[2].status_code == status
    f = lead0.file(1)
    client.key_request(f.file_id, b"\x00" + lead0.gid, 1)
    client.key_request(f.file_id, lead0.gid, 2)
    assert client.recv(0x0E)[1][:4] == struct.pack(">I", 1)
    assert client.recv(0x0D)[1] == struct.pack(">I", 2) + f.key


def test_long_ping_payload_must_be_echoed(sim, client):
    def answer_next_ping(echo):
        for _ in range(50):
            cmd, payload = client.recv_raw()
            if cmd == 0x04 and len(payload) == 10:
                mark = sim.ap.pongs.mark()
                client.send(0x49, payload if echo else payload[:4])
                return sim.ap.pongs.wait(since=mark)
        raise AssertionError("no ping with extra bytes")
    sim.ap.ping_extra_bytes = 6
    try:
        echoed, rebuilt = answer_next_ping(True), answer_next_ping(False)
    finally:
        sim.ap.ping_extra_bytes = 0
    assert len(echoed["payload"]) == 20
    assert echoed["matches_ping"] and not rebuilt["matches_ping"]


def test_login_and_country_faults(sim):
    u = sim.user
    creds = (u["username"], u["auth_type"], bytes.fromhex(u["auth_data"]))
    sim.no_country()
    c = Client(sim)
    try:
        assert c.login(*creds)[0] == 0xAC
        assert c.recv()[0] == 0x50          # product info, no country code first
    finally:
        c.close()
    sim.login_answer(0x1B)
    c = Client(sim)
    try:
        assert c.login(*creds) == (0x1B, sim.country.encode())
        with pytest.raises((EOFError, ConnectionResetError)):
            c.recv_raw()
    finally:
        c.close()
    assert sim.ap.logins.last()["result"] == "answered with 0x1b"


@pytest.mark.parametrize("kind, uri, parts", [
    ("unsubscribed", "hm://remote/user/simuser-other/", [b"\x28\x0a"]),
    ("longer_uri", CHANNEL + "extra/", [b"\x28\x0a"]),
    ("no_parts", CHANNEL, []),
])
def test_pushed_event_variants(sim, client, kind, uri, parts):
    assert sim.push_event(kind, raw=b"\x28\x0a") == 1
    _, _, header, got, _ = client.mercury_reply(0xB5)
    assert (header.uri, got) == (uri, parts)


@pytest.mark.parametrize("equal", [False, True])
def test_controller_paired_fields(sim, equal):
    ctl = sim.controller
    ctl.set_equal_pairs(equal)
    try:
        load = ctl.load(["a440", "c523", "e659"], index=1, position_ms=1500)["frame"]
        seek = ctl.seek(2500)["frame"]
        vol = ctl.volume(1000)["frame"]
    finally:
        ctl.set_equal_pairs(False)
    st = load["state"]
    assert st["playing_track_index"] == 1 and st["position_ms"] == 1500
    assert seek["position"] == 2500 and vol["volume"] == 1000
    pairs = [(load["position"], st["position_ms"]), (st["index"], st["playing_track_index"]),
             (seek["position"], seek["state"]["position_ms"]),
             (vol["volume"], vol["device_state"]["volume"])]
    assert all((a == b) == equal for a, b in pairs), pairs


@pytest.mark.parametrize("keys, mercury, problems", [
    # Each counter from 1, one up per request; out of order on the wire is fine.
    ([(1, 1), (2, 1)], [(2, 1), (1, 1), (3, 1)], []),
    # One counter shared by both kinds leaves gaps in each.
    ([(2, 1), (5, 1)], [(1, 1), (3, 1), (4, 1)],
     ["audio_key: first sequence number 2, not 1", "audio_key: sequence number 5 follows 2 on one connection",
      "mercury: sequence number 3 follows 1 on one connection"]),
    # A gap where the connection changed is a send that failed; a number used twice is not.
    ([(1, 1), (3, 2), (3, 2)], [(1, 1), (2, 2)], ["audio_key: sequence number 3 used again"]),
    # Counting again from 1 after a reconnection looks like a new process: a new run.
    ([], [(1, 1), (2, 1), (1, 2), (2, 2)], []),
    # Counting from 0.
    ([(0, 1), (1, 1)], [], ["audio_key: first sequence number 0, not 1"]),
])
def test_sequence_numbers_are_checked_per_counter(keys, mercury, problems):
    from velora_sim.ap import AccessPoint
    from velora_sim.util import Recorder
    ap = AccessPoint.__new__(AccessPoint)
    ap.logins, ap.key_requests, ap.mercury = Recorder("l"), Recorder("k"), Recorder("m")
    for sid in (1, 2):
        ap.logins.append({"session": sid, "device_id": "dev", "result": "accepted"})
    for rec, seqs in ((ap.key_requests, keys), (ap.mercury, mercury)):
        for seq, sid in seqs:
            rec.append({"session": sid, "seq": seq})
    assert ["%s: %s" % (p["what"], p["problem"]) for p in ap.sequence_problems()] == problems
