"""The protocol schemas on the wire: nanopb (our build) against Google's protobuf.

Both implementations compile the same proto/*.proto files. proto_check (tests/proto_check)
encodes fixed messages with nanopb and decodes hex with nanopb; Google's protobuf decodes and
encodes the other side.
"""
import importlib
import json
import os
import subprocess
import sys
import tempfile

import pytest

BUILD = os.environ.get("VELORA_BUILD_DIR", "")
SOURCE = os.environ.get("VELORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(BUILD, "tests", "proto_check")

pytestmark = pytest.mark.skipif(not os.path.exists(TOOL), reason="proto_check not built")


@pytest.fixture(scope="module")
def pb():
    """The Python modules of proto/*.proto, compiled by protoc into a temporary directory."""
    proto_dir = os.path.join(SOURCE, "proto")
    files = sorted(f for f in os.listdir(proto_dir) if f.endswith(".proto"))
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["protoc", "-I", proto_dir, "--python_out", out] + files,
                       cwd=proto_dir, check=True, timeout=60)
        sys.path.insert(0, out)
        try:
            mods = {f[:-6]: importlib.import_module(f[:-6] + "_pb2") for f in files}
        finally:
            sys.path.remove(out)
        yield type("PB", (), mods)


def nanopb_encode(name):
    r = subprocess.run([TOOL, "encode", name], capture_output=True, text=True, timeout=30, check=True)
    return bytes.fromhex(r.stdout.strip())


def nanopb_decode(name, data):
    r = subprocess.run([TOOL, "decode", name], input=data.hex() + "\n", capture_output=True,
                       text=True, timeout=30, check=True)
    lines = r.stdout.strip().splitlines()
    return json.loads(lines[-1]), lines[:-1]


def parse_same(cls, raw):
    """Parses with Google's protobuf and checks that it writes the very same bytes back."""
    msg = cls()
    msg.ParseFromString(raw)
    assert msg.SerializeToString() == raw
    return msg


def test_handshake_and_login_from_nanopb(pb):
    raw = nanopb_encode("ClientHello")
    hello = parse_same(pb.keyexchange.ClientHello, raw)
    assert (hello.build.product, hello.build.platform, hello.build.version) == (0, 2, 0x10800000000)
    assert list(hello.crypto_suites) == [0]
    assert bytes.fromhex("f2010100") in raw  # field 30 packed, one element, even for 0
    dh = hello.login_hello.diffie_hellman
    assert dh.public_key == bytes(range(1, 97)) and dh.known_server_keys == 1
    assert hello.client_nonce == bytes(range(0xA0, 0xB0))
    assert hello.padding == b"\x1e" and hello.features.feature_flag is True

    login = parse_same(pb.authentication.ClientResponseEncrypted, nanopb_encode("ClientResponseEncrypted"))
    assert login.credentials.username == "listener" and login.credentials.auth_type == 1
    assert login.credentials.auth_data == bytes((i * 7) & 0xFF for i in range(300))
    assert login.system_info.system_information == "velora-player"
    assert login.system_info.device_id == "c" * 40
    assert login.version_string == "velora-1.1"


def test_frame_and_mercury_header_from_nanopb(pb):
    frame = parse_same(pb.spirc.Frame, nanopb_encode("Frame"))
    assert (frame.version, frame.seq_nr, frame.typ, frame.timestamp) == (1, 42, 10, -5)
    assert frame.ident == "0123456789abcdef0123456789abcdef01234567"
    assert frame.protocol_version == "2.7.1"
    d = frame.device_state
    assert (d.sw_version, d.is_active, d.can_play, d.volume, d.name) == ("1.0.0", True, True, 65535, "Velora_Speaker")
    assert d.became_active_at == 1700000000123
    caps = [(c.typ, list(c.int_value), list(c.string_value)) for c in d.capabilities]
    assert caps == [(2, [1], []), (8, [64, -1], []), (1, [], ["album", "playlist"])]
    s = frame.state
    assert (s.context_uri, s.position_ms, s.status, s.playing_track_index) == ("spotify:album:ctx", 13000, 2, 1)
    assert s.HasField("shuffle") and not s.HasField("repeat")
    tracks = [(t.gid, t.uri, t.context, t.HasField("queued"), t.queued) for t in s.track]
    assert tracks == [(b"\x01\x02\x03", "", "", True, False), (b"", "spotify:track:abc", "ctx", True, True)]

    header = parse_same(pb.mercury.Header, nanopb_encode("Header"))
    assert (header.uri, header.method, header.status_code) == ("hm://remote/user/listener/", "SUB", -404)
    assert [(f.key, f.value) for f in header.user_fields] == [("MC-Cache-Policy", "private"), ("k", "")]


def welcome(pb, username):
    w = pb.authentication.APWelcome(username=username, ignored_20=1, ignored_25=0, ignored_30=0,
                                    reusable_credentials=b"\xff" * 400)
    w.account_info.spotify.SetInParent()
    w.account_info.facebook.ignored_2 = "fb"
    w.ignored_70.ignored_1 = "x" * 127
    return w.SerializeToString()


def test_welcome_into_nanopb(pb):
    # User names up to 255 bytes.
    got, printed = nanopb_decode("APWelcome", welcome(pb, "u" * 255))
    assert got["ok"] and printed == []
    assert got["username"] == "u" * 255 and got["ignored_20"] == 1
    assert got["reusable_credentials"] == "ff" * 400
    assert got["has_account_info"] and got["has_spotify"] and got["facebook_2"] == "fb"

    # One byte over the username capacity: the message fails, field 40 stays empty.
    got, printed = nanopb_decode("APWelcome", welcome(pb, "u" * 256))
    assert not got["ok"] and printed == ["Decode failed: string overflow"]
    assert got["reusable_credentials"] == ""


def test_frame_with_track_list_into_nanopb(pb):
    f = pb.spirc.Frame(version=1, ident="remote-device", seq_nr=7, recipient=["a", "b"])
    f.state.context_uri = "spotify:playlist:xyz"
    f.state.position_ms = 1234
    f.state.playing_track_index = 2
    f.state.repeat = True
    f.state.track.add(uri="spotify:track:one", context="c1")
    f.state.track.add(gid=b"\x00\xab", queued=True)
    f.state.track.add()
    f.device_state.ignored_16 = "skipped"
    f.device_state.ignored_18.extend(["also", "skipped"])
    got, printed = nanopb_decode("Frame", f.SerializeToString())
    assert got["ok"] and printed == []
    assert got["typ"] == 1  # field 5 absent
    assert (got["seq_nr"], got["ident"], got["recipients"]) == (7, "remote-device", 2)
    assert (got["context_uri"], got["position_ms"], got["playing_track_index"], got["repeat"]) == \
        ("spotify:playlist:xyz", 1234, 2, True)
    assert got["tracks"] == [
        {"gid": "", "uri": "spotify:track:one", "context": "c1", "queued": -1},
        {"gid": "00ab", "uri": "", "context": "", "queued": 1},
        {"gid": "", "uri": "", "context": "", "queued": -1},
    ]


def test_device_frame_from_playback_state(pb):
    """The frame PlaybackState sends, with its track list, read by Google's protobuf."""
    frame = parse_same(pb.spirc.Frame, nanopb_encode("PlaybackState"))
    assert (frame.version, frame.seq_nr, frame.typ) == (1, 1, 10)
    assert frame.ident == "0123456789abcdef0123456789abcdef01234567" and frame.protocol_version == "2.7.1"
    assert not frame.HasField("position") and not frame.HasField("volume") and list(frame.recipient) == []
    d = frame.device_state
    assert (d.sw_version, d.is_active, d.can_play, d.volume, d.name) == ("1.0.0", True, True, 1000, "Velora_Speaker")
    assert d.became_active_at > 0
    caps = [(c.typ, list(c.int_value), list(c.string_value)) for c in d.capabilities]
    assert caps == [(2, [1], []), (4, [4], []), (5, [1], []), (6, [0], []), (13, [1], []), (7, [1], []),
                    (8, [64], []), (1, [], ["album", "playlist", "search", "inbox", "toplist", "starred",
                                            "publishedstarred", "track"])]
    s = frame.state
    assert not s.HasField("context_uri") and not s.HasField("index")
    assert (s.position_ms, s.status, s.playing_track_index, s.repeat, s.shuffle) == (4321, 2, 1, True, False)
    tracks = [(t.gid.hex(), t.uri, t.context, t.HasField("queued"), t.queued) for t in s.track]
    assert tracks == [
        ("d3aca7e43e3b452cbfa9ddd2eab9497e", "spotify:track:6rqhFgbbKwnb9MLmUQDhG6",
         "spotify:playlist:37i9dQZF1DXcBWIGoYBM5M", True, False),
        ("3e", "spotify:episode:10", "", True, True),
        ("0001", "", "", False, False),
    ]
