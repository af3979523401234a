"""The track player over a loaded queue against the simulator, playing through the decoder into
the paced capture device: each tone for its full length with no repeat and no cut at the
boundary, a pause after the last bytes of a track were written, and a content connection that
drops in the middle of a track."""
import os
import time

import pytest

from capture import segments, tones
from audio_env import cut_short, ALSA_TEST_CONF, AUDIO_PROBE, AudioProbe, Simulator
from velora_sim.httpd import Response

pytestmark = pytest.mark.skipif(not AUDIO_PROBE or not os.path.exists(AUDIO_PROBE)
                                or not os.path.exists(ALSA_TEST_CONF), reason="audio probe not built")


@pytest.fixture(scope="module")
def sim():
    s = Simulator(ping_interval=0)
    s.start()
    try:
        yield s
    finally:
        s.stop()


def start_probe(sim, capture, speed):
    env = dict(os.environ, ALSA_CONFIG_PATH=ALSA_TEST_CONF, VELORA_PCM_CAPTURE=str(capture),
               VELORA_PCM_SPEED=str(speed), VELORA_PCM_GAPS="1")
    probe = AudioProbe(sim, env=env)
    user = sim.user
    m = probe.call("login %s %d %s" % (user["username"], user["auth_type"], user["auth_data"]),
                   r"^@ login (\d+) country=(\S+)")
    assert int(m.group(1)) > 0
    return probe


def close(probe):
    status, err = probe.close()
    assert status == 0, "\n".join(err[-40:])
    assert not [line for line in err + probe.log.lines if "Sanitizer" in line]


def wait_until_decoder_holds(probe, attempts=200):
    """Polls the decoder's playback time until two readings in a row are equal and above 0."""
    last = None
    for _ in range(attempts):
        now = int(probe.call("position", r"^@ position (\d+)").group(1))
        if now == last and now > 0:
            return now
        last = now
    raise AssertionError("the decoder kept playing while paused")


def load_and_play(probe, sim, keys):
    refs = " ".join("track:%s" % sim.catalogue.item(k).hex for k in keys)
    probe.call("load 0 %s" % refs, r"^@ loaded")
    probe.call("player", r"^@ player")


def test_tracks_play_whole_and_a_pause_after_the_last_bytes_holds(sim, tmp_path):
    a440, c523, e659 = (sim.catalogue.item(k) for k in ("a440", "c523", "e659"))
    capture = tmp_path / "capture.wav"
    probe = start_probe(sim, capture, speed=2)
    try:
        load_and_play(probe, sim, ["a440", "c523", "e659"])
        probe.err.wait(r"^@ track-loaded %s paused=0" % a440.file(1).hex)
        probe.err.wait(r"^@ now %s" % c523.file(0).hex, timeout=60)
        # The queue moved to the entry the player took by itself.
        probe.call("index", r"^@ index 1")
        probe.err.wait(r"^@ now %s" % e659.file(1).hex, timeout=60)
        # Every byte of the third track is in the ring: a pause must still hold the output.
        probe.log.wait(r"\bEOF\b", count=3, timeout=60)
        probe.call("pause", r"^@ pause")
        probe.log.wait(r"music is paused")
        probe.log.wait(r"暂停播放")
        held = wait_until_decoder_holds(probe)
        assert held < e659.duration_ms
        probe.call("resume", r"^@ resume")
        probe.log.wait(r"已恢复")
        probe.err.wait(r"^@ eof", count=3, timeout=60)
    finally:
        close(probe)
    runs = segments(capture, [440, 523, 659])
    played = tones(runs)
    # The third track is cut when the probe ends; only its start is looked at.
    assert [f for f, _ in played][:3] == [440, 523, 659], runs
    for freq, ms in played[:2]:
        assert abs(ms - 4000) <= 50, runs
    labels = [label for label, _ in runs]
    between = runs[labels.index(523) - 1]
    print("runs: %s; silence between the first two tracks: %d ms" % (runs, between[1] if between[0] is None else 0))


@pytest.mark.parametrize("fault", ["dropped", "expired"])
def test_content_failure_mid_track_reopens_at_the_reached_position(sim, tmp_path, fault):
    """A connection that drops in the middle of a chunk, or a content URL that expires while
    the track plays (the new open fails with 403, so the URL is resolved again): the track
    goes on from where it was, nothing repeated, nothing skipped."""
    a880 = sim.catalogue.item("a880")
    f = a880.file(1)
    original = sim.cdn.handler
    chunks = []

    def failing(req):
        rng = dict((k.lower(), v) for k, v in req.headers).get("range", "")
        is_chunk = f.hex in req.path and not rng.startswith(("bytes=0-", "bytes=-"))
        if is_chunk:
            chunks.append(rng)
            if fault == "expired" and len(chunks) == 2:
                sim.cdn_handler.expire_all()
        resp = original(req)
        if fault == "dropped" and is_chunk and len(chunks) == 2 and resp.status == 206:
            return cut_short(resp, 3000)
        return resp

    sim.cdn.handler = failing
    resolves = len(sim.webapi.requests)
    capture = tmp_path / "capture.wav"
    probe = start_probe(sim, capture, speed=8)
    try:
        # A second track follows, so that the first one is heard to its end.
        load_and_play(probe, sim, ["a880", "a440"])
        probe.log.wait(r"CDN stream reopened at \d+", timeout=60)
        probe.err.wait(r"^@ now %s" % sim.catalogue.item("a440").file(1).hex, timeout=60)
        probe.call("index", r"^@ index 1")
        probe.err.wait(r"^@ eof", count=2, timeout=60)
    finally:
        sim.cdn.handler = original
        close(probe)
    conns = {r["conn"] for r in sim.cdn.requests.items() if f.hex in r["path"]}
    assert len(conns) >= 2
    if fault == "expired":
        # a880 twice (the refresh) and a440 once.
        assert len(sim.webapi.requests) - resolves == 3
    played = tones(segments(capture, [880, 440]))
    assert [freq for freq, _ in played][:2] == [880, 440], played
    assert abs(played[0][1] - 10000) <= 50, played
