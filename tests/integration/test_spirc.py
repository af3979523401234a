"""The Spirc handler against the simulator: a real MercurySession logged in to the simulated
access point runs a real SpircHandler (velora_spirc_probe); the simulator's controller app sends
frames on the user's channel and records the frames the device sends."""
import os
import tempfile
import time

import pytest

from apsession_env import Probe, Simulator
from testlib import SANITIZER_REPORT, built

SPIRC_PROBE = built("tests", "velora_spirc_probe")
ALSA_CONF = built("tests", "alsa", "alsa-pacedfile.conf")

pytestmark = pytest.mark.skipif(not os.path.exists(SPIRC_PROBE), reason="velora_spirc_probe not built")

PLAY_STATE, VOLUME, NOW_PLAYING, LOST_CONTROL, SKIP_NEXT, SKIP_PREV, SEEK = 0, 1, 2, 3, 4, 5, 6
QUEUE_END, QUEUE_FLUSH, PLAYBACK_START = 7, 8, 9
EVENT = r"^@ event %d kind=(\d+) int=(\d+) bool=(\d) name=(.*)$"


@pytest.fixture(scope="module")
def rig():
    """One simulator and one probe for the whole scenario: logged in, handler running."""
    with tempfile.TemporaryDirectory() as tmp, Simulator(ping_interval=30.0) as sim:
        capture = os.path.join(tmp, "capture.wav")
        env = dict(os.environ, ALSA_CONFIG_PATH=ALSA_CONF, VELORA_PCM_CAPTURE=capture)
        probe = Probe(sim, path=SPIRC_PROBE, env=env)
        try:
            for key in ("token_url", "web_api_url", "image_url", "content_iv", "client_id", "client_secret",
                        "cert_bundle"):
                if key in sim.settings:
                    probe.call("set %s %s" % (key, sim.settings[key]), r"^@ set 1")
            assert probe.login(sim) > 0
            probe.call("spirc", r"^@ spirc")
            probe.capture = capture
            yield sim, sim.controller, probe
        finally:
            rc, _ = probe.close()
        assert rc == 0
        assert not probe.log.find(SANITIZER_REPORT) and not probe.err.find(SANITIZER_REPORT)


def wait_audio(path, seconds, timeout=20.0):
    """Waits until the capture device has played `seconds` of audio (after its WAV header)."""
    deadline = time.monotonic() + timeout
    while True:
        size = os.path.getsize(path) if os.path.exists(path) else 0
        if size - 44 >= seconds * 48000 * 2 * 2:
            return size
        assert time.monotonic() < deadline, "only %d bytes of audio were played" % size
        time.sleep(0.05)


def settled(ctl, probe):
    """A mark in the controller's record after every frame the device has encoded so far."""
    next_seq = int(probe.call("seq", r"^@ seq (\d+)").group(1))
    if next_seq:
        ctl.frames.wait(seq_nr=next_seq - 1)
    return ctl.frames.mark()


def notify_after(ctl, mark, **match):
    return ctl.wait_frame("notify", since=mark, **match)


def send(ctl, typ, **fields):
    """A controller frame whose paired fields may be set apart: state_position, state_index,
    device_volume override the values the controller would write."""
    state_position = fields.pop("state_position", None)
    state_index = fields.pop("state_index", None)
    device_volume = fields.pop("device_volume", None)
    f = ctl.build_frame(typ, **fields)
    if state_position is not None:
        f.state.position_ms = state_position
    if state_index is not None:
        f.state.index = state_index
    if device_volume is not None:
        f.device_state.volume = device_volume
    return ctl.send_frame(f)


def wait_event(probe, typ, since):
    m = probe.result(EVENT % typ, since=since)
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), m.group(4)


def no_event(probe, typ, since):
    return not probe.results(EVENT % typ, since=since)


def sentinel(ctl, probe, mark):
    """Frames are handled in order: once a volume frame's event is out, every frame sent
    before it has been handled."""
    send(ctl, 27, volume=0x7000)
    wait_event(probe, VOLUME, mark)


def test_subscription_hello_and_country(rig):
    sim, ctl, probe = rig
    hello = ctl.wait_ready()
    assert hello["uri"] == "hm://remote/user/%s/" % sim.user["username"]
    assert hello["seq_nr"] == 0
    f = hello["frame"]
    assert f["version"] == 1 and f["protocol_version"] == "2.7.1"
    assert f["device_state"]["is_active"] is False and f["device_state"]["can_play"] is True
    assert len(f["device_state"]["capabilities"]) == 8
    assert sim.ap.subscribed(sim.user["username"])
    assert probe.call("country", r"^@ country (\S*)").group(1) == sim.ap.country


def test_events_without_handler_are_dropped_and_empty_pushes_ignored(rig):
    sim, ctl, probe = rig
    ctl.wait_ready()
    mark = probe.err.mark()
    probe.call("event %d" % LOST_CONTROL, r"^@ event-sent 3")
    assert not probe.results(r"^@ event ", since=mark)

    # A pushed message without payload parts, then an empty load: neither moves the device.
    log_mark = probe.log.mark()
    uri = "hm://remote/user/%s/" % sim.user["username"]
    for s in sim.ap.sessions():
        if uri in s.subscriptions and not s.closed:
            s.push_event(uri, [])
    probe.log.wait(r"Pushed message without payload, ignored", since=log_mark)
    send(ctl, 20, position=0, tracks=False)
    probe.log.wait(r"No tracks in frame, stopping playback", since=log_mark)
    frame_mark = settled(ctl, probe)
    probe.call("notify", r"^@ notified")
    f = notify_after(ctl, frame_mark)["frame"]
    assert f["device_state"]["is_active"] is False
    assert f["state"]["status"] == 0 and "playing_track_index" not in f["state"]
    assert ctl.frames.count() - frame_mark == 1  # the empty load sent nothing of its own

    # With the handler set: audio "heard" with nothing in the queue announces the state but
    # names no track.
    probe.call("handler", r"^@ handler")
    ev, frame_mark = probe.err.mark(), settled(ctl, probe)
    probe.call("reached", r"^@ reached")
    notify_after(ctl, frame_mark)
    sentinel(ctl, probe, ev)
    assert no_event(probe, NOW_PLAYING, ev)


def test_remote_control_frames(rig):
    sim, ctl, probe = rig
    ctl.wait_ready()
    if not probe.results(r"^@ handler"):
        probe.call("handler", r"^@ handler")
    items = [sim.catalogue.item(k) for k in ("a440", "c523", "e659")]

    # Load at index 1. The frame's position (field 13) is what the device announces, the
    # state's position_ms is where the track starts; state.index is not the playing index.
    mark, ev = settled(ctl, probe), probe.err.mark()
    ctl.tracks = [ctl.track_ref(i) for i in items]
    ctl.index, ctl.playing, ctl.context_uri = 1, True, "spotify:playlist:spirctest"
    send(ctl, 20, position=1500, state_position=250, state_index=2)
    f = notify_after(ctl, mark)["frame"]
    ds, st = f["device_state"], f["state"]
    assert ds["is_active"] is True and ds["became_active_at"] > 0
    assert (st["status"], st["context_uri"], st["playing_track_index"]) == (1, "spotify:playlist:spirctest", 1)
    assert (st["shuffle"], st["repeat"], st["position_ms"]) == (False, False, 1500)
    assert "index" not in st
    assert [(t["gid"], t["uri"]) for t in st["track"]] == [(i.hex, i.uri) for i in items]

    # The player starts the track: PLAYBACK_START at the state's position, then PLAY_STATE.
    start = probe.result(EVENT % PLAYBACK_START, since=ev)
    assert start.group(1, 2) == ("1", "250")
    state = probe.result(EVENT % PLAY_STATE, since=ev)
    assert state.group(1, 3) == ("2", "0")
    lines = probe.err.lines
    assert lines.index(start.string) < lines.index(state.string)

    # Its audio is heard (the probe plays the audio data player): NOW_PLAYING names it. The
    # player, paused by the empty load earlier, plays again.
    probe.result(r"^@ data ", since=ev)
    wait_audio(probe.capture, 0.3)
    mark, ev = settled(ctl, probe), probe.err.mark()
    probe.call("reached", r"^@ reached")
    assert wait_event(probe, NOW_PLAYING, ev)[3] == items[1].name
    assert notify_after(ctl, mark)["frame"]["state"]["playing_track_index"] == 1

    # A replace that keeps the playing track announces the list but flushes nothing.
    mark, ev = settled(ctl, probe), probe.err.mark()
    ctl.replace(items, index=1)
    notify_after(ctl, mark)
    sentinel(ctl, probe, ev)
    assert no_event(probe, QUEUE_FLUSH, ev)

    # Pause and play frames.
    for typ, status, paused in ((22, 2, 1), (21, 1, 0)):
        mark, ev = settled(ctl, probe), probe.err.mark()
        send(ctl, typ)
        assert notify_after(ctl, mark)["frame"]["state"]["status"] == status
        assert wait_event(probe, PLAY_STATE, ev)[:3] == (2, 0, paused)

    # Next moves to the last entry, and plays it even though the device was paused: the
    # track is announced as playing. Next again cannot move; prev moves back.
    ev = probe.err.mark()
    send(ctl, 22)
    wait_event(probe, PLAY_STATE, ev)
    ev = probe.err.mark()
    send(ctl, 26)
    wait_event(probe, SKIP_NEXT, ev)
    assert wait_event(probe, PLAY_STATE, ev)[2] == 0
    played = os.path.getsize(probe.capture) - 44
    wait_audio(probe.capture, played / (48000 * 2 * 2) + 2.0)
    mark = settled(ctl, probe)
    probe.call("reached", r"^@ reached")
    assert notify_after(ctl, mark)["frame"]["state"]["playing_track_index"] == 2
    ev = probe.err.mark()
    send(ctl, 26)
    sentinel(ctl, probe, ev)
    assert no_event(probe, SKIP_NEXT, ev)
    send(ctl, 25)
    wait_event(probe, SKIP_PREV, ev)

    # Seek: the frame's position, not the state's.
    mark, ev = settled(ctl, probe), probe.err.mark()
    send(ctl, 24, position=2000, state_position=111)
    assert notify_after(ctl, mark)["frame"]["state"]["position_ms"] == 2000
    assert wait_event(probe, SEEK, ev)[:2] == (1, 2000)

    # Volume: the frame's volume, not the sender's device volume.
    mark, ev = settled(ctl, probe), probe.err.mark()
    send(ctl, 27, volume=30000, device_volume=1234)
    assert notify_after(ctl, mark)["frame"]["device_state"]["volume"] == 30000
    assert wait_event(probe, VOLUME, ev)[:2] == (1, 30000)

    # Repeat on and off, shuffle off: the flags are announced.
    for on in (True, False):
        mark = settled(ctl, probe)
        ctl.repeat(on)
        assert notify_after(ctl, mark, pred=lambda r: r["frame"]["state"]["repeat"] is on)
    mark = settled(ctl, probe)
    ctl.shuffle(False)
    assert notify_after(ctl, mark)["frame"]["state"]["shuffle"] is False

    # Shuffle on: the device takes the controller's new order.
    mark = settled(ctl, probe)
    ctl.shuffle(True, order=[items[2], items[0], items[1]])
    f = notify_after(ctl, mark)["frame"]
    assert f["state"]["shuffle"] is True
    assert [t["uri"] for t in f["state"]["track"]] == [items[2].uri, items[0].uri, items[1].uri]

    # Another device takes over: LOST_CONTROL once, the device is inactive, the player stops.
    ev = probe.err.mark()
    ctl.notify_active()
    wait_event(probe, LOST_CONTROL, ev)
    ctl.notify_active()
    sentinel(ctl, probe, ev)
    assert len(probe.results(EVENT % LOST_CONTROL, since=ev)) == 1
    mark = settled(ctl, probe)
    probe.call("notify", r"^@ notified")
    assert notify_after(ctl, mark)["frame"]["device_state"]["is_active"] is False

    # With nothing playing, a replace reloads the current entry.
    ev = probe.err.mark()
    ctl.replace(items, index=0)
    wait_event(probe, QUEUE_FLUSH, ev)

    # A one-track list played to its end: QUEUE_END; once the audio ran out, the position
    # is announced as 0.
    ev = probe.err.mark()
    ctl.load(["a440"], index=0, position_ms=3000)
    m = probe.result(EVENT % QUEUE_END, since=ev, timeout=60)
    assert m.group(1, 2) == ("1", "0")
    mark = settled(ctl, probe)
    probe.call("ended", r"^@ ended")
    assert notify_after(ctl, mark)["frame"]["state"]["position_ms"] == 0

    # Every frame left in the order it was numbered.
    seqs = [r["seq_nr"] for r in ctl.frames.items()]
    assert all(a < b for a, b in zip(seqs, seqs[1:])), seqs
