"""The velora binary through one whole session against the simulator and its hub: hand-over,
login, the controller app loads tracks, the hub's player commands act on the running player
through the exported player functions, the supervision loop fills the current-track record,
a remote volume change reaches the volume loop, and the close request ends the session. The
test process moves into a network namespace of its own first (loopback plus an unconnected
veth address for the daemon's network wait), so port 7864 and every connection stay private;
the hub listens on a socket in a temporary directory and the decoder plays into a capture
file."""

import pytest

import testlib
from apsession_env import Simulator, assert_session_counters
from capture import played_ms

VELORA = testlib.VELORA
ALSA_CONF = testlib.built("tests", "alsa", "alsa-pacedfile.conf")
# Player command codes of the hub.
NEXT, PAUSE, PLAY, REPEAT_ONE, REPEAT_ALL, SHUFFLE, REPEAT_OFF = 1, 4, 5, 7, 8, 9, 10


@pytest.fixture(scope="module", autouse=True)
def private_network():
    testlib.skip_unless_daemon_can_play(ALSA_CONF)
    yield


class Session:
    """A simulator with its hub and a daemon in a private working directory, credentials
    handed over and the device ready for remote control."""

    def __init__(self, tmp_path):
        hub_path = str(tmp_path / "hub.sock")
        self.sim = Simulator(hub_path=hub_path, extra_settings={"controller_socket": hub_path})
        self.sim.start()
        self.proc = None
        workdir = tmp_path / "cwd"
        workdir.mkdir()
        self.capture = tmp_path / "capture.wav"
        env = testlib.daemon_env(self.sim.settings_path, ALSA_CONFIG_PATH=ALSA_CONF,
                                 VELORA_PCM_CAPTURE=str(self.capture))
        # Album art lands in the daemon's working directory: a private one.
        self.proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$1"', str(workdir), VELORA], env=env)
        self.hub, self.ctl = self.sim.hub, self.sim.controller
        self.hub.wait_registered(timeout=30)

    def start_session(self):
        self.ctl.wait_for_device(timeout=60)
        assert self.ctl.hand_over()["status"] == 200
        self.ctl.wait_ready(timeout=60)
        self.proc.wait(r"SpotifyApi initialized")

    def wait_record(self, name, timeout=30.0):
        """The record the hub queries once the supervision loop has copied the track into it."""
        return testlib.wait_until("%s in the record" % name, lambda: (
            lambda i: i if i["name"] == name else None)(self.hub.track_info()), timeout)

    def stop(self):
        code = testlib.stop_daemon(self.proc) if self.proc is not None else None
        self.sim.stop()
        return code


@pytest.fixture
def session(tmp_path):
    s = Session(tmp_path)
    try:
        yield s
    finally:
        s.code = s.stop()
    assert s.code == 0
    testlib.assert_no_sanitizer_report(s.proc)
    assert_session_counters(s.sim)


def test_hub_commands_act_on_the_session_and_close_ends_it(session):
    sim, proc, hub, ctl = session.sim, session.proc, session.hub, session.ctl
    # Before a session exists the hub's commands find no facade.
    mark = proc.mark()
    hub.player_command(NEXT)
    proc.wait(r"SpotifyApi not initialized, call spotify_player_init\(\) first", since=mark)

    session.start_session()
    ctl.load(["a440", "c523", "e659"], index=0)
    # The supervision loop copies the playing track into the record the hub queries.
    info = session.wait_record("A440 Sine")
    assert info["status"] == 1 and info["duration_ms"] == 4000
    cover = sim.catalogue.item("a440").album["cover"].hex()
    assert info["album"] == "Pure Tones" and info["image_url"].endswith("/image/" + cover)
    assert not info["problems"]

    # The hub's "next": the facade skips, the device announces the second entry and the
    # record follows it.
    mark_frames = ctl.frames.mark()
    mark = proc.mark()
    hub.player_command(NEXT)
    proc.wait(r"SpotifyApi: Successfully switched to next song \(index 0 -> 1\)", since=mark)
    ctl.wait_frame("notify", since=mark_frames, timeout=20,
                   pred=lambda r: r["frame"]["state"].get("playing_track_index") == 1)
    session.wait_record("C523 Sine")

    # Pause and play act only when needed; the bridge handles one command after the other,
    # so a pause that acted would have logged before the play's line.
    mark = proc.mark()
    for code in (PAUSE, PAUSE, PLAY):
        hub.player_command(code)
    proc.wait(r"SpotifyApi: Playing", since=mark)
    acted = [m.group(1) for m in proc.find(r"SpotifyApi: (Paused|Playing)", since=mark)]
    assert acted == ["Paused", "Playing"]

    # Shuffle toggles; the repeat codes set ONE, OFF and ALL; each change is announced.
    for code, line in ((SHUFFLE, "Setting shuffle mode to ON"), (REPEAT_ONE, r"Setting repeat mode to ONE"),
                       (REPEAT_OFF, r"Setting repeat mode to OFF"), (REPEAT_ALL, r"Setting repeat mode to ALL")):
        mark_frames = ctl.frames.mark()
        mark = proc.mark()
        hub.player_command(code)
        proc.wait("SpotifyApi: " + line, since=mark)
        ctl.wait_frame("notify", since=mark_frames)
    assert ctl.frames.last(typ=10)["frame"]["state"].get("shuffle") is True

    # A remote volume change reaches the decoder through the volume loop, once.
    mark = proc.mark()
    ctl.volume(65535)
    proc.wait(r"volume: 20000 -> 65535", since=mark)

    # The close request ends the session: the player is torn down, the access point sees
    # the connection end.
    mark = proc.mark()
    ctl.close_device()
    proc.wait(r"Zeroconf server closed", since=mark)
    proc.wait(r"Session loop exited, starting cleanup\.\.\.", since=mark)
    sim.ap.events.wait(event="closed", timeout=30)
    assert len(proc.find(r"volume: \d+ -> \d+")) == 1


def test_a_repeated_pause_or_play_changes_nothing(session):
    """Pause, pause again, play, play again, from the controller app and from the hub: the
    repeated command announces nothing, and what the device announces afterwards (position,
    its time of measurement, status) is what the first command of the two left."""
    sim, proc, hub, ctl = session.sim, session.proc, session.hub, session.ctl
    session.start_session()
    ctl.load(["a880"], index=0)
    session.wait_record("A880 Sine (long)")
    # The audio data player announces a track start it heard (it looks once a second): past
    # 2 s of audio that notify is out, and nothing but the commands moves the state.
    capture = session.capture
    testlib.wait_until("2 s of audio", lambda: played_ms(capture) >= 2000, timeout=30, interval=0.05)

    def state_of(rec):
        st = rec["frame"]["state"]
        return st["status"], st["position_ms"], st["position_measured_at"]

    # A hub command is carried out on the bridge thread: its track-information query is
    # answered after the command before it, so the command's frames are queued by then.
    cases = [("controller", ctl.pause, ctl.play, lambda: None),
             ("hub", lambda: hub.player_command(PAUSE), lambda: hub.player_command(PLAY), hub.track_info)]
    volume = 30000
    for name, pause, play, settle in cases:
        for what, command, status in (("pause", pause, 2), ("play", play, 1)):
            mark = ctl.frames.mark()
            command()
            first = ctl.wait_frame("notify", since=mark, timeout=20,
                                   pred=lambda r, s=status: r["frame"]["state"]["status"] == s)
            mark = ctl.frames.mark()
            command()
            settle()
            # A volume change is announced after the repeated command was handled.
            volume += 1000
            ctl.volume(volume)
            last = ctl.wait_frame("notify", since=mark, timeout=20,
                                  pred=lambda r, v=volume: r["frame"]["device_state"]["volume"] == v)
            notifies = [r for r in ctl.frames.items(typ=10) if first["seq_nr"] < r["seq_nr"] <= last["seq_nr"]]
            assert len(notifies) == 1, (name, what, [state_of(r) for r in notifies])
            assert state_of(last) == state_of(first), (name, what)
    assert len(proc.find(r"SpotifyApi: (Paused|Playing)")) == 2


def test_sigterm_during_playback_tears_the_player_down(session):
    session.start_session()
    session.ctl.load(["a880"], index=0)
    session.wait_record("A880 Sine (long)")
    mark = session.proc.mark()
    code = testlib.stop_daemon(session.proc)
    assert code == 0
    session.proc.wait(r"spotify_run exiting\.\.\. \(Ctrl\+C\)", since=mark)
    session.proc.wait(r"Spotify player deinitialized", since=mark)
    session.sim.ap.events.wait(event="closed", timeout=30)


def test_a_list_of_10000_entries_loads_plays_skips_and_is_announced(session):
    """The controller loads a playlist of 10,000 entries (the current one deep in it): the
    device plays it, skips in it, and every notify fits one request and decodes, its
    track[playing_track_index] being the entry that plays. A later list over the device's
    limit is refused with one line and playback stays as it was."""
    sim, proc, ctl = session.sim, session.proc, session.ctl
    session.start_session()
    a440, c523 = sim.catalogue.item("a440"), sim.catalogue.item("c523")
    start = 9000

    def entry(i):
        if i == start:
            return {"gid": a440.gid, "uri": a440.uri}
        if i == start + 1:
            return {"gid": c523.gid, "uri": c523.uri}
        return {"gid": (i + 1).to_bytes(16, "big"), "uri": "spotify:track:%022d" % i}

    entries = [entry(i) for i in range(10000)]

    def announces(gid):
        def pred(rec):
            state = rec["frame"].get("state", {})
            tracks, at = state.get("track", []), state.get("playing_track_index")
            return at is not None and at < len(tracks) and tracks[at].get("gid") == gid.hex()
        return pred

    def check_window(rec, absolute):
        """The announced tracks are the entries around `absolute`, in order."""
        state = rec["frame"]["state"]
        tracks, at = state["track"], state["playing_track_index"]
        assert 0 < len(tracks) < len(entries) and len(bytes.fromhex(rec["raw"])) < 0xFFFF
        first = absolute - at
        for k, t in enumerate(tracks):
            assert t["gid"] == entries[first + k]["gid"].hex(), (k, first)

    mark = ctl.frames.mark()
    ctl.load(entries, index=start)
    check_window(ctl.wait_frame("notify", since=mark, timeout=30, pred=announces(a440.gid)), start)
    session.wait_record("A440 Sine")

    mark = ctl.frames.mark()
    ctl.next()
    check_window(ctl.wait_frame("notify", since=mark, timeout=30, pred=announces(c523.gid)), start + 1)
    session.wait_record("C523 Sine")

    # Over the limit (entries with only a gid keep the frame small): refused, nothing changes.
    mark_log = proc.mark()
    too_long = [{"gid": (i + 1).to_bytes(16, "big")} for i in range(16385)]
    ctl.send_frame(_load_frame(ctl, too_long))
    proc.wait(r"Track list of frame type 20 refused", since=mark_log)
    mark = ctl.frames.mark()
    ctl.volume(30000)
    rec = ctl.wait_frame("notify", since=mark, timeout=30)
    assert announces(c523.gid)(rec)
    check_window(rec, start + 1)
    assert len(proc.find(r"Track list of frame type \d+ refused", since=mark_log)) == 1
    assert not sim.ap.malformed.items(what="frame")


def _load_frame(ctl, tracks):
    """A load frame with `tracks`, leaving the controller's model as it was."""
    kept = ctl.tracks
    ctl.tracks = tracks
    try:
        return ctl.build_frame(20, position=0)
    finally:
        ctl.tracks = kept


def cut_utf8(text, limit=127):
    """The text as the current-track record keeps it: at most `limit` bytes of UTF-8, cut at a
    character boundary."""
    return text.encode()[:limit].decode("utf-8", errors="ignore")


def test_untidy_metadata_and_each_files_format_reach_the_record(session):
    """Tracks without album, cover, number or artist, names, artists and albums longer than
    the record's fields in non-ASCII UTF-8, unknown fields in every metadata answer, and files
    in mono 22.05 kHz, stereo 48 kHz and stereo 44.1 kHz: the record the hub queries shows each
    track's texts cut whole-character and each file's own format."""
    sim, proc, ctl = session.sim, session.proc, session.ctl
    session.start_session()
    cat = sim.catalogue
    longnames = cat.item("longnames")
    cases = [("bare", "", "", 22050, 1),
             ("longnames", longnames.artists[0][1], longnames.album["name"], 48000, 2),
             ("a440", "Tone Generator", "Pure Tones", 44100, 2)]
    ctl.load([key for key, *_ in cases], index=0)
    for i, (key, artist, album, rate, channels) in enumerate(cases):
        item = cat.item(key)
        f = item.files[0]
        assert (f.rate, f.channels) == (rate, channels)
        if i:
            ctl.next()
        info = session.wait_record(cut_utf8(item.name))
        assert (info["artist"], info["album"]) == (cut_utf8(artist), cut_utf8(album)), key
        assert (info["sample_rate"], info["channels"]) == (rate, channels), key
        assert not info["problems"], (key, info["problems"])
        if key == "bare":
            assert info["image_url"] == ""
    assert not sim.hub.malformed.items()


def test_list_with_uri_only_entries_a_leading_zero_id_and_a_track_twice(session):
    """The list carries entries with only a uri (the device derives the id), a track whose
    16-byte id starts with a zero byte (its derived id is the 15 bytes of the shortest form),
    and the same track twice; next and prev frames carry the index before the skip and every
    second frame names other devices as recipients too. The device plays each entry in turn."""
    sim, ctl = session.sim, session.ctl
    session.start_session()
    cat = sim.catalogue
    lead0, a440 = cat.item("lead0"), cat.item("a440")
    # lead0 at 1 and 3 is uri-only, a440 at 0 and 2 carries both.
    ctl.load(["a440", "lead0", "a440", "lead0"], index=0)
    assert [sorted(t) for t in ctl.tracks] == [["gid", "uri"], ["uri"]] * 2
    session.wait_record(a440.name)
    for step, (command, index, item) in enumerate([(ctl.next, 1, lead0), (ctl.next, 2, a440),
                                                   (ctl.next, 3, lead0), (ctl.prev, 2, a440)]):
        mark = ctl.frames.mark()
        command()
        rec = ctl.wait_frame("notify", since=mark, timeout=20,
                             pred=lambda r, i=index: r["frame"]["state"].get("playing_track_index") == i)
        tracks = rec["frame"]["state"]["track"]
        assert tracks[index]["gid"] == item.gid.hex(), step
        session.wait_record(item.name)
    # The metadata and key requests named lead0 by its 15 bytes only.
    assert sim.ap.mercury.items(uri=lead0.metadata_uri)
    assert not [r for r in sim.ap.mercury.items() if r.get("uri", "").endswith("00" + lead0.hex)]


@pytest.mark.parametrize("extra", [4, -4])
def test_hub_frame_whose_length_disagrees_with_its_message_is_refused(session, extra):
    """A player command whose frame total length disagrees with the message length (bytes
    after the frame, or a frame longer than the message) is not acted on; the commands around
    it are, though the hub splits some frames over several writes and sends others in one
    write with a heartbeat, and the bytes before each code are not zero."""
    sim, proc, hub, ctl = session.sim, session.proc, session.hub, session.ctl
    session.start_session()
    ctl.load(["a880", "c523"], index=0)
    session.wait_record("A880 Sine (long)")
    mark = proc.mark()
    hub.send_length_mismatch(6, 0xF7, b"\x00\x00\x00" + bytes([NEXT]), extra=extra)
    # A track query after it is answered: the refused frame left the stream in step.
    assert hub.track_info()["name"] == "A880 Sine (long)"
    assert not proc.find(r"spotify player ctrl=1\b", since=mark)
    hub.player_command(NEXT)
    proc.wait(r"spotify player ctrl=1\b", since=mark)
    session.wait_record("C523 Sine")


def _hub_fault(fault):
    """Drops the bridge's hub connection with a registration fault armed for its return."""
    def arm(session):
        hub = session.hub
        if fault == "reject_registration":
            hub.faults.set("reject_registration", 1)
        elif fault == "late_registration":
            hub.late_registration(2.0)
        else:
            hub.no_registration_answer()
        mark = hub.registrations.mark()
        assert hub.drop_clients() >= 1
        hub.wait_registered(timeout=60, since=mark)
    return arm


# Every fault knob of the simulator once against the daemon (those that end the session, the
# login faults, are in test_velora_login.py and test_hostile_peers.py): the knob, when it is armed
# ("before" the hand-over or "after" the session is up), the track then loaded, and a log
# line the daemon must have written on the way (or None).
KNOBS = [
    ("no_country", "before", lambda s: s.sim.no_country(), "a440", None),
    ("unknown_key_seq", "after", lambda s: s.sim.unknown_seq("key"), "a440", r"timeout in state 3"),
    ("unknown_mercury_seq", "after", lambda s: s.sim.unknown_seq("mercury"), "a440", None),
    ("duplicate_key", "after", lambda s: s.sim.duplicate_key(), "a440", r"Got audio key"),
    ("late_key", "after", lambda s: s.sim.delay_key(7.0), "a440", r"timeout in state 3"),
    ("late_metadata", "after", lambda s: s.sim.delay_mercury(7.0, "hm://metadata/"), "a440", r"timeout in state 1"),
    ("withhold_key", "after", lambda s: s.sim.withhold_key(), "a440", r"timeout in state 3"),
    ("withhold_metadata", "after", lambda s: s.sim.withhold_mercury("hm://metadata/"), "a440", r"timeout in state 1"),
    ("key_error", "after", lambda s: s.sim.key_error(), "a440", r"Failed to get audio key"),
    ("short_key_answer", "after", lambda s: s.sim.short_key_answer(), "a440", None),
    ("token_error", "after", lambda s: s.sim.token_error(count=2), "a440", r"error in response"),
    ("token_not_json", "after", lambda s: s.sim.token_answer("not_json"), "a440", r"Failed to parse access token"),
    ("token_without_access_token", "after", lambda s: s.sim.token_answer("no_access_token"), "a440",
     r"Missing access_token or expires_in"),
    ("token_without_expires_in", "after", lambda s: s.sim.token_answer("no_expires_in"), "a440",
     r"Missing access_token or expires_in"),
    ("storage_resolve_not_json", "after", lambda s: s.sim.storage_resolve_fault("not_json"), "a440",
     r"Failed to parse CDN URL JSON response"),
    ("refuse_cdn", "after", lambda s: s.sim.refuse_connections("cdn"), "a440", None),
    ("refuse_webapi", "after", lambda s: s.sim.refuse_connections("webapi"), "a440", None),
    ("cdn_ignore_range", "after", lambda s: s.sim.cdn_ignore_range(), "a880", r"CDN answer refused: status 200"),
    ("expired_content_url", "after", lambda s: s.sim.expire_content_urls(at_next_request=True), "a880", None),
    ("drop_ap_mid_track", "after", lambda s: s.sim.drop_ap_mid_track(), "a880", None),
    ("corrupt_mac", "after", lambda s: s.sim.corrupt_mac(command=0x0D), "a440", None),
    ("push_events", "after", lambda s: [s.sim.push_event(k) for k in ("unsubscribed", "longer_uri", "no_parts")],
     "a440", None),
    ("hub_reject_registration", "after", _hub_fault("reject_registration"), "a440", r"Registration rejected"),
    ("hub_late_registration", "after", _hub_fault("late_registration"), "a440", None),
    ("hub_no_registration_answer", "after", _hub_fault("no_registration_answer"), "a440", None),
]


@pytest.mark.parametrize("name, when, arm, key, line", KNOBS, ids=[k[0] for k in KNOBS])
def test_each_fault_knob_against_the_daemon(session, name, when, arm, key, line):
    """The daemon gets over each fault: the track loaded after it plays and reaches the
    record the hub queries, and the process ends with status 0. A second entry follows it, so
    a track that is not ready in time is retried rather than ending the list."""
    sim, proc, ctl = session.sim, session.proc, session.ctl
    mark = proc.mark()
    if when == "before":
        arm(session)
    session.start_session()
    if when == "after":
        arm(session)
    ctl.load([key, "c523"], index=0)
    session.wait_record(sim.catalogue.item(key).name, timeout=90)
    if line:
        proc.wait(line, since=mark, timeout=30)
    assert sim.faults.fired.items() or sim.hub.faults.fired.items() or name.startswith("push"), name
