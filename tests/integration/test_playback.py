"""Playback through the velora binary: the simulator's controller app drives the daemon with
Spirc frames, the daemon plays through the decoder into the paced capture device, and the
captured audio is checked tone by tone. One simulator (with its hub) and one daemon serve the
whole scenario; the test process moves into a network namespace of its own first.

The list is a440 (4 s), steps (6 s: six 1-s tones, so the tone heard tells the position) and
c523 (4 s), loaded at index 1. The scenario: load, seek, next, prev, volume, a pause in the
last seconds of a track, natural track changes, repeat all wrapping to the first track, a
replace that keeps the playing track, a content connection dropped in the middle of a track,
the hub's next, another device taking control, and the end of a list without repeat."""
import shutil
import time

import pytest

import testlib
from apsession_env import Simulator, assert_session_counters
from capture import levels, played_ms, segments, steady, tones
from velora_sim.catalogue import STEP_FREQS

VELORA = testlib.VELORA
ALSA_CONF = testlib.built("tests", "alsa", "alsa-pacedfile.conf")
A440, C523 = 440, 523
S1000, S1250, S1500, S1750, S2000, S2250 = STEP_FREQS
FREQS = [A440, C523] + list(STEP_FREQS)
HUB_NEXT = 1
# The volume a session starts with, on the 0..65535 scale.
START_VOLUME = 20000
# A seek lands within this many ms of the requested position: the decoder starts at the first
# codec packet at or after it, and the first frame after the codec's flush only primes it.
SEEK_TOLERANCE_MS = 60
# A track plays for its length within this many ms (the tone analysis works in 10 ms windows).
LENGTH_TOLERANCE_MS = 50


@pytest.fixture(scope="module")
def rig(tmp_path_factory):
    testlib.skip_unless_daemon_can_play(ALSA_CONF)
    tmp = tmp_path_factory.mktemp("playback")
    hub_path = str(tmp / "hub.sock")
    sim = Simulator(hub_path=hub_path, extra_settings={"controller_socket": hub_path})
    sim.start()
    proc = None
    try:
        workdir = tmp / "cwd"
        workdir.mkdir()
        capture = tmp / "capture.wav"
        env = testlib.daemon_env(sim.settings_path, ALSA_CONFIG_PATH=ALSA_CONF, VELORA_PCM_CAPTURE=str(capture),
                                 VELORA_PCM_GAPS="1")
        proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$1"', str(workdir), VELORA], env=env)
        sim.hub.wait_registered(timeout=30)
        yield Rig(sim, proc, capture, tmp)
    finally:
        code = testlib.stop_daemon(proc) if proc is not None else None
        sim.stop()
        if proc is not None:
            (tmp / "velora.log").write_text(proc.output())
            print("daemon output and capture in %s" % tmp)
    assert code == 0
    testlib.assert_no_sanitizer_report(proc)
    assert_session_counters(sim)
    # The scenario outlasts a token (accepted for 20 s): the daemon fetched new ones on the way.
    assert len(sim.token_endpoint.requests.items(path="/api/token")) >= 2


class Rig:
    def __init__(self, sim, proc, capture, tmp):
        self.sim, self.proc, self.capture, self.tmp = sim, proc, capture, tmp
        self.ctl, self.hub = sim.controller, sim.hub

    def played(self):
        return played_ms(self.capture)

    def wait_played(self, ms, timeout=30.0):
        """Waits until the capture holds `ms` of audio."""
        return testlib.wait_until("%d ms of audio" % ms, lambda: self.played() >= ms and self.played(),
                                  timeout, interval=0.02)

    def wait_tone(self, freq, timeout=30.0):
        """Waits until the last 50 ms of the capture are the tone; the capture's length then."""
        def now_playing():
            end = self.played()
            if end < 100:
                return None
            runs = segments(self.capture, FREQS, end - 50, end)
            return end if runs and all(label == freq for label, _ in runs) else None
        return testlib.wait_until("the %d Hz tone" % freq, now_playing, timeout, interval=0.02)

    def ensure_session(self):
        """Hands the device over to the simulator's user unless a test before did (the tests
        after the scenario can also run on their own)."""
        if self.ctl.frames.count(typ=1) == 0:
            self.ctl.wait_for_device(timeout=60)
            assert self.ctl.hand_over()["status"] == 200
            self.ctl.wait_ready(timeout=60)

    def wait_silent(self):
        """Waits until the capture stops growing (two readings 300 ms apart agree)."""
        last = -1
        for _ in range(100):
            now = self.played()
            if now == last:
                return now
            last = now
            time.sleep(0.3)
        raise AssertionError("the output kept going")

    def notify(self, mark, timeout=20.0, **fields):
        """The first notify after mark whose state (and device state) has these fields."""
        def fits(r):
            f = r["frame"]
            merged = dict(f.get("state", {}))
            merged.update({"device_" + k: v for k, v in f.get("device_state", {}).items()})
            return all(merged.get(k) == v for k, v in fields.items())
        return self.ctl.wait_frame("notify", since=mark, timeout=timeout, pred=fits)["frame"]


def test_remote_control_and_what_is_heard(rig):
    sim, ctl, proc = rig.sim, rig.ctl, rig.proc
    items = [sim.catalogue.item(k) for k in ("a440", "steps", "c523")]

    ctl.wait_for_device(timeout=60)
    assert ctl.hand_over()["status"] == 200
    hello = ctl.wait_ready(timeout=60)
    assert hello["typ"] == 1 and sim.ap.subscribed(sim.user["username"])
    # The first frame announces the volume the decoder plays at from the start: the session's
    # start volume, 20000 of 65535 (30 %).
    assert hello["frame"]["device_state"]["volume"] == START_VOLUME
    proc.wait(r"音量设置为: 30%")
    proc.wait(r"SpotifyApi initialized")

    # Load at index 1: one notify with the device active and playing the received place.
    mark = ctl.frames.mark()
    ctl.load(items, index=1, context_uri="spotify:playlist:playbacktest")
    f = ctl.wait_frame("notify", since=mark)["frame"]
    st, ds = f["state"], f["device_state"]
    assert ds["is_active"] is True and st["status"] == 1
    assert (st["context_uri"], st["playing_track_index"], st["shuffle"], st["repeat"]) == \
        ("spotify:playlist:playbacktest", 1, False, False)
    assert [t["gid"] for t in st["track"]] == [i.hex for i in items]
    rig.wait_tone(S1000)
    # The name from the network reaches the log escaped.
    proc.wait(r"current track name: Steps\\n1000-2250 Hz")

    # Seek to 3.5 s: the rest of the 1750 Hz step, then the next steps.
    mark = ctl.frames.mark()
    ctl.seek(3500)
    assert rig.notify(mark)["state"]["position_ms"] == 3500
    rig.wait_tone(S2000)

    # Next: track 3's tone, and a notify announcing it.
    mark = ctl.frames.mark()
    ctl.next()
    rig.notify(mark, playing_track_index=2)
    rig.wait_tone(C523)

    # Prev: the steps again from the start.
    mark = ctl.frames.mark()
    ctl.prev()
    rig.notify(mark, playing_track_index=1)
    rig.wait_tone(S1250)

    # Volume to one half of full scale: announced, and the amplitude goes from 30 % to 50 %.
    mark = ctl.frames.mark()
    volume_at = rig.played()
    ctl.volume(32768)
    assert rig.notify(mark)["device_state"]["volume"] == 32768
    proc.wait(r"音量设置为: 50%")

    # A pause in the last seconds of the track, after all its bytes went to the decoder: the
    # output holds, status 2 is announced; play goes on from where it stopped.
    rig.wait_tone(S2000)
    proc.wait(r"\bEOF\b", count=2)
    mark = ctl.frames.mark()
    ctl.pause()
    rig.notify(mark, status=2)
    proc.wait(r"music is paused")
    paused_at = rig.wait_silent()
    mark = ctl.frames.mark()
    ctl.play()
    rig.notify(mark, status=1)

    # The steps play out and c523 follows by itself. Repeat on: the list wraps to a440.
    rig.wait_tone(C523)
    rig.notify(mark, playing_track_index=2)
    mark = ctl.frames.mark()
    ctl.repeat(True)
    rig.notify(mark, repeat=True)
    # A replace with the same list keeps c523 playing.
    mark, log_mark = ctl.frames.mark(), proc.mark()
    ctl.replace(items, index=2)
    rig.notify(mark)
    proc.wait(r"Got replace frame 3", since=log_mark)
    # The content connection of the next track drops in the middle of the file.
    sim.cdn_drop_mid_body(count=1, mid_track=True)
    mark = ctl.frames.mark()
    rig.notify(mark, timeout=30, playing_track_index=0)
    rig.wait_tone(A440)
    proc.wait(r"CDN stream reopened at \d+")
    assert sim.faults.fired.count(fault="cdn_drop_mid_body") == 1

    # The hub's next while the steps play: the facade names the track it left, escaped.
    rig.wait_tone(S1250)
    mark, log_mark = ctl.frames.mark(), proc.mark()
    rig.hub.player_command(HUB_NEXT)
    proc.wait(r"SpotifyApi: next, last track - Name: Steps\\n1000-2250 Hz", since=log_mark)
    rig.notify(mark, playing_track_index=2)
    rig.wait_tone(C523)

    # Another device takes control: the player stops and the decoder ends.
    log_mark = proc.mark()
    ctl.notify_active()
    proc.wait(r"Another player took control", since=log_mark)
    proc.wait(r"\[Player\] 退出。", since=log_mark)
    first = rig.tmp / "first.wav"
    shutil.move(str(rig.capture), str(first))

    # What was heard, in order.
    runs = segments(first, FREQS)
    heard = tones(runs)
    print("runs: %s" % runs)
    labels = [f for f, _ in heard]
    expected = [S1000, S1750, S2000, C523] + list(STEP_FREQS) + [C523, A440] + list(STEP_FREQS[:2]) + [C523]
    assert labels[:len(expected)] == expected, heard
    # The seek landed at 3.5 s: 500 ms of the 1750 Hz step were left.
    landing = 4000 - heard[1][1]
    assert abs(landing - 3500) <= SEEK_TOLERANCE_MS, heard
    # The second steps (pause in the middle), c523 and a440 (dropped connection) whole.
    for freq, ms in heard[4:10]:
        assert abs(ms - 1000) <= LENGTH_TOLERANCE_MS, heard
    assert abs(heard[10][1] - 4000) <= LENGTH_TOLERANCE_MS, heard
    assert abs(heard[11][1] - 4000) <= LENGTH_TOLERANCE_MS, heard
    # The pause shows as silence inside the 2000 Hz step, the step whole around it.
    held = steady(runs)
    assert any(label is None and ms >= 200 and held[i - 1][0] == held[i + 1][0] == S2000
               for i, (label, ms) in enumerate(held[1:-1], 1)), runs
    # Silence between the steps and c523 (natural change), c523 and a440 (wrap of repeat all).
    gaps = silences(runs)
    print("silences between tracks (ms): steps->c523 %d, c523->a440 %d" % (gaps.get((S2250, C523), 0),
                                                                         gaps.get((C523, A440), 0)))
    # The volume change took the level from the announced start volume (30 %) to 50 %.
    lv = levels(first, volume_at - 500, volume_at + 2500)
    loud = [x for x in lv if x > 300]
    assert loud and min(loud) > 0, lv
    ratio = sorted(loud)[len(loud) // 10] / sorted(loud)[-len(loud) // 10]
    print("volume ratio %.3f, paused at %d ms" % (ratio, paused_at))
    assert abs(ratio - 30 / 50) < 0.03, ratio

    # A list that ends without repeat stops cleanly: c523 once, whole, then nothing.
    mark, log_mark = ctl.frames.mark(), proc.mark()
    ctl.load(["a440", "c523"], index=1, repeat=False)
    rig.notify(mark, playing_track_index=1, device_is_active=True)
    rig.wait_tone(C523)
    # The track ends, the queue has no further track: the position goes back to 0 and the
    # player is reset (paused, nothing more plays).
    ended = proc.wait(r"eofCallback: queue finished", since=log_mark, timeout=30).string
    after_end = proc.lines.index(ended, log_mark)
    proc.wait(r"Resetting state", since=after_end)
    assert ctl.frames.last(typ=10)["frame"]["state"]["position_ms"] == 0
    rig.wait_silent()
    # The decoder now waits for data that will not come, so nothing calls into the capture
    # device and its file stops growing while the device still plays what it holds (up to
    # half a second). Device time has to pass before the control is taken away, or the drop
    # at the decoder's end would cut that tail: nothing in the daemon can report it.
    time.sleep(1.0)
    # The decoder ends with the control taken away: the capture then holds all it played.
    log_mark = proc.mark()
    ctl.notify_active()
    proc.wait(r"\[Player\] 退出。", since=log_mark)
    heard = tones(segments(rig.capture, FREQS))
    assert [f for f, _ in heard] == [C523], heard
    assert abs(heard[0][1] - 4000) <= LENGTH_TOLERANCE_MS, heard


def silences(runs):
    """{(tone before, tone after): ms of silence between them} for each silence that lies
    between two different tones."""
    # Windows of a tone's onset may be taken for another tone: runs under 30 ms do not count.
    merged = steady(runs)
    out = {}
    for i in range(1, len(merged) - 1):
        label, ms = merged[i]
        if label is None and merged[i - 1][0] and merged[i + 1][0] and merged[i - 1][0] != merged[i + 1][0]:
            out[(merged[i - 1][0], merged[i + 1][0])] = ms
    return out


def test_a_load_at_a_position_starts_there_and_a_seek_to_0_restarts(rig):
    """Runs after the scenario above (the same daemon and simulator). The steps tell the
    position by their tone: a load at 2.5 s is first heard at 1500 Hz (nothing of the track's
    first seconds before it), and a seek to 0:00 brings back the first step."""
    ctl, proc = rig.ctl, rig.proc
    # The decoder ended with the scenario: the device opens a new capture for this load.
    if rig.capture.exists():
        shutil.move(str(rig.capture), str(rig.tmp / "scenario-end.wav"))
    mark, log_mark = ctl.frames.mark(), proc.mark()
    start = 0
    ctl.load(["steps"], index=0, position_ms=2500, repeat=False)
    rig.notify(mark, playing_track_index=0, device_is_active=True)
    rig.wait_tone(S1750)
    heard = tones(segments(rig.capture, FREQS, start, rig.played()))
    assert [f for f, _ in heard][:2] == [S1500, S1750], heard
    landing = 3000 - heard[0][1]
    assert abs(landing - 2500) <= SEEK_TOLERANCE_MS, heard

    mark = ctl.frames.mark()
    before = rig.played()
    ctl.seek(0)
    assert rig.notify(mark)["state"]["position_ms"] == 0
    rig.wait_tone(S1250)
    heard = tones(segments(rig.capture, FREQS, before, rig.played()))
    labels = [f for f, _ in heard]
    assert S1000 in labels and labels.index(S1000) >= len(labels) - 3, heard
    assert abs(dict(heard[labels.index(S1000):])[S1000] - 1000) <= LENGTH_TOLERANCE_MS, heard
    # The scenario's own log marks are not needed: the daemon logged the seek to 0.
    proc.wait(r"seekPosition\[0\]", since=log_mark)


# A content exchange that the daemon ends by its own deadline logs this (plain or TLS).
DEADLINE_LINE = r"did not complete before its deadline"
# The stalled chunk: the first one that starts past this stored offset (about 2.5 s into the
# steps), so that the decoder holds the first seconds of the track when the read stalls.
STALL_FROM = 20000


def stalled_connection(rig, since):
    """The number of the content connection the simulator stalled after record `since`."""
    return rig.sim.cdn.connections.wait(since=since, timeout=30, event="stall")["conn"]


def stall_ends(rig, conn):
    """How the stall of that connection ended: [] while the simulator still holds it."""
    return [r["by"] for r in rig.sim.cdn.connections.items(event="stall_end", conn=conn)]


def test_pause_and_next_act_while_the_content_server_stalls(rig):
    """Runs after the scenarios above (or on its own). The content server stops sending in the
    middle of a chunk (a byte a second, so that no idle time-out ends it): a pause holds the
    output at once, a play goes on with what it held, and the next track is heard, all while
    the simulator still holds the stalled connection; the daemon never waits for the
    exchange's deadline."""
    ctl, proc, sim = rig.ctl, rig.proc, rig.sim
    rig.ensure_session()
    conns = sim.cdn.connections.mark()
    mark, log_mark = ctl.frames.mark(), proc.mark()
    sim.cdn_stall_mid_body(from_offset=STALL_FROM, hold=120.0)
    ctl.load(["steps", "c523"], index=0, repeat=False)
    rig.notify(mark, playing_track_index=0, status=1)
    stalled = stalled_connection(rig, conns)
    rig.wait_tone(S1000)

    # Pause: announced, and the output stops at once while the read of the content waits
    # (the decoder still holds seconds of the steps).
    mark = ctl.frames.mark()
    ctl.pause()
    rig.notify(mark, status=2)
    held_at = rig.wait_silent()
    assert stall_ends(rig, stalled) == []
    # Play: what the pause held goes on, still during the stall.
    mark = ctl.frames.mark()
    ctl.play()
    rig.notify(mark, status=1)
    rig.wait_played(held_at + 500, timeout=20)
    assert stall_ends(rig, stalled) == []

    # Next: c523 is heard while the simulator still holds the stall, which the daemon has
    # abandoned (it closed the connection; no deadline ended it).
    mark = ctl.frames.mark()
    ctl.next()
    rig.notify(mark, playing_track_index=1)
    rig.wait_tone(C523, timeout=60)
    assert "server" not in stall_ends(rig, stalled)
    testlib.wait_until("the simulator to see the stalled connection closed",
                       lambda: stall_ends(rig, stalled), timeout=10)
    assert stall_ends(rig, stalled) == ["client"]
    assert not proc.find(DEADLINE_LINE, since=log_mark), proc.output()
    proc.wait(r"CDN read abandoned", since=log_mark)


def test_after_a_stall_the_position_announced_is_the_one_heard(rig):
    """The content server holds a chunk in the middle of a880 for a few seconds, longer than
    the decoder has bytes for: the output runs dry. Once bytes flow again the device
    announces the position heard, where the output stopped, and not one that ran on through
    the silence (the track's start was announced before the stall)."""
    ctl, proc, sim = rig.ctl, rig.proc, rig.sim
    rig.ensure_session()
    item = sim.catalogue.item("a880")
    conns, faults = sim.cdn.connections.mark(), sim.faults.fired.mark()
    mark, log_mark = ctl.frames.mark(), proc.mark()
    # The third chunk, past what the player reads before the track starts.
    sim.cdn_stall_mid_body(from_offset=40000, hold=8.0)
    ctl.load(["a880"], index=0, repeat=False)
    rig.notify(mark, playing_track_index=0, status=1)
    stalled = stalled_connection(rig, conns)
    proc.wait(r"New track started", since=log_mark)
    rig.wait_silent()
    assert stall_ends(rig, stalled) == [], "the output ran dry only after the stall ended"
    mark = ctl.frames.mark()
    testlib.wait_until("the simulator to end the stall", lambda: stall_ends(rig, stalled), timeout=30)
    # What was heard: the bytes before the stalled chunk, the track's share of its length.
    first = int(sim.faults.fired.wait(since=faults, fault="cdn_stall_mid_body")["range"].split("=")[1].split("-")[0])
    total = len(item.files[0].stored)
    heard_ms = item.duration_ms * first // total
    resync = rig.notify(mark, status=1)["state"]
    assert abs(resync["position_ms"] - heard_ms) <= 1500, (resync, heard_ms)
    proc.wait(r"Playing done", since=log_mark, timeout=30)


def test_a_last_track_that_cannot_be_opened_ends_the_list_as_paused(rig):
    """The only track of the list never opens (every content connection is refused): the
    track is given up, the list has ended, and the device announces that nothing plays
    (paused at 0:00) instead of playing on with a position that runs ahead of silence."""
    ctl, proc, sim = rig.ctl, rig.proc, rig.sim
    rig.ensure_session()
    mark, log_mark = ctl.frames.mark(), proc.mark()
    sim.refuse_connections("cdn", count=None)
    try:
        ctl.load(["c523"], index=0, repeat=False)
        rig.notify(mark, playing_track_index=0, status=1)
        proc.wait(r"failed to open \d+ times in a row, giving it up", since=log_mark, timeout=60)
        ended = rig.notify(mark, timeout=30, status=2)
        assert ended["state"]["position_ms"] == 0
    finally:
        sim.clear_faults()


def test_sigterm_ends_the_daemon_while_the_content_server_stalls(rig):
    """Runs last (it ends the daemon): SIGTERM while the content server stalls in the middle
    of a chunk ends the daemon with status 0 while the simulator still holds the stall,
    without waiting for the exchange's deadline."""
    ctl, proc, sim = rig.ctl, rig.proc, rig.sim
    rig.ensure_session()
    conns = sim.cdn.connections.mark()
    mark, log_mark = ctl.frames.mark(), proc.mark()
    sim.cdn_stall_mid_body(from_offset=STALL_FROM, hold=120.0)
    ctl.load(["steps"], index=0, repeat=False)
    rig.notify(mark, playing_track_index=0, status=1)
    stalled = stalled_connection(rig, conns)
    assert testlib.stop_daemon(proc, timeout=60) == 0
    testlib.wait_until("the simulator to see the stalled connection closed",
                       lambda: stall_ends(rig, stalled), timeout=10)
    assert stall_ends(rig, stalled) == ["client"]
    assert not proc.find(DEADLINE_LINE, since=log_mark), proc.output()
    # The process closes the decoder before it stops the player: the player must not start
    # it again behind its back.
    assert not proc.find(r"The decoder has ended, starting it again", since=log_mark), proc.output()
