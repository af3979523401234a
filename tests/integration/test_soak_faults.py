"""Each fault the random sessions (soak_env.py) inject, once, deterministically, with the same
checker running all along (what is heard against the listening model, the device alive, no
sanitizer report): the access point drops the connection in the middle of a track, the content
connection drops in the middle of a track, a track's content cannot be opened, metadata and key
answers come late or not at all, the hub goes away and comes back, and the token endpoint fails.
One daemon serves the cases in order; the token case has its own (the token is fetched once per
session)."""
import pytest

import testlib
from listening_model import ALL, OFF, PAUSED, PLAYING
from soak_env import ALSA_CONF, HUB_NEXT, SANITIZED, Session, SessionFailure
from velora_sim.hub import Hub

TIMEOUT = 30


@pytest.fixture(scope="module")
def session(tmp_path_factory):
    testlib.skip_unless_daemon_can_play(ALSA_CONF)
    s = Session(0, tmp_path_factory.mktemp("soak-faults"))
    try:
        s.start()
        yield s
        s.finish()
    finally:
        code = s.stop()
    assert code == 0
    testlib.assert_no_sanitizer_report(s.proc)


def test_access_point_drops_the_connection_mid_track(session):
    """The sound goes on without a gap, the daemon logs in and subscribes again, and pause,
    play and next work over the new connection."""
    s = session
    t = s.load_list(["pos4", "pos2"])
    heard_at = s.wait_heard(("pos4", 2), t, TIMEOUT)
    mark = s.ctl.frames.mark()
    dropped_at = s.now()
    assert s.sim.drop_ap_connection() >= 1
    s.wait_subscribed(mark)
    # The track went on through the drop and the new log-in: not a window of silence.
    s.wait_heard(("pos4", 5), heard_at, TIMEOUT)
    run = s.heard_run(("pos4", 2), ("pos4", 5))
    assert None not in run, "a gap after the drop at %.2f s: %s" % (dropped_at - s.t_start, run)
    assert not s.proc.find(r"Another player took control")
    # Pause, play and next over the new connection.
    mark = s.ctl.frames.mark()
    t = s.must_send("pause", s.ctl.pause)
    s.model.pause(t)
    s.wait_notify(mark, status=PAUSED)
    s.wait_heard(None, t + 0.6, TIMEOUT)
    mark = s.ctl.frames.mark()
    t = s.must_send("play", s.ctl.play)
    s.model.play(t)
    s.wait_notify(mark, status=PLAYING)
    s.wait_heard(("pos4", 6), t, TIMEOUT)
    mark = s.ctl.frames.mark()
    t = s.must_send("next", s.ctl.next)
    s.model.next(t)
    s.wait_heard(("pos2", 0), t, TIMEOUT)
    s.wait_notify(mark, playing_track_index=1, status=PLAYING)
    s.pause_for(1.0)


def test_content_connection_drops_mid_track(session):
    """The track is heard whole, in order, without a gap: the reader opens the content again
    where it was."""
    s = session
    s.sim.cdn_drop_mid_body(count=1, mid_track=True)
    t = s.load_list(["pos2"])
    start = s.wait_heard(("pos2", 0), t, TIMEOUT)
    s.wait_heard(("pos2", 5), start, TIMEOUT)
    run = s.heard_run(("pos2", 0), ("pos2", 5))
    assert None not in run and [lab for lab in run if lab != "?"] == sorted(
        lab for lab in run if lab != "?"), run
    assert s.sim.faults.fired.count(fault="cdn_drop_mid_body") == 1
    s.pause_for(1.5)


def test_a_track_whose_content_cannot_be_opened_is_stepped_over(session):
    s = session
    with s.content_gone("pos7"):
        mark = s.ctl.frames.mark()
        t = s.load_list(["pos0", "pos7", "pos3"])
        s.wait_heard(("pos0", 3), t, TIMEOUT)
        s.wait_heard(("pos3", 0), t, TIMEOUT)
        s.wait_notify(mark, playing_track_index=2, status=PLAYING)
        assert ("pos7", 0) not in [lab for _, lab, _ in s.heard]
    s.pause_for(1.0)


# The slowest cases; a sanitizer build runs the others (the test command's time is bounded).
@pytest.mark.skipif(SANITIZED, reason="covered by the normal build")
@pytest.mark.parametrize("fault,late_s", [
    ("late_metadata", 2.5), ("late_key", 2.5), ("missing_metadata", 7.0), ("missing_key", 7.0)])
def test_late_or_missing_answers_only_delay_the_track(session, fault, late_s):
    s = session
    arm = {"late_metadata": lambda: s.sim.delay_mercury(2.0, "hm://metadata", count=1),
           "late_key": lambda: s.sim.delay_key(2.0, count=1),
           "missing_metadata": lambda: s.sim.withhold_mercury("hm://metadata", count=1),
           "missing_key": lambda: s.sim.withhold_key(count=1)}[fault]
    arm()
    s.model.extra_lag(s.now(), s.now() + 30, late_s)
    t = s.load_list(["pos1", "pos6"])
    s.wait_heard(("pos1", 0), t, TIMEOUT)
    s.wait_heard(("pos1", 4), t, TIMEOUT)
    s.wait_heard(("pos6", 0), t, TIMEOUT)
    s.sim.clear_faults()
    s.pause_for(1.0)


def test_a_last_track_whose_key_answer_is_lost_plays_after_the_retry(session):
    """Found by seed 900395423: the player gave a track up once it had waited 5 s for it,
    though the queue was asking for its key again; as the last entry it ended the list, paused
    and silent, and the key that came with the retry was never used."""
    s = session
    # The session's earlier cases may have withheld a key too.
    fired = s.sim.faults.fired.count(fault="withhold_key")
    s.sim.withhold_key(count=1)
    s.model.extra_lag(s.now(), s.now() + 30, 7.0)
    mark = s.ctl.frames.mark()
    t = s.load_list(["pos8"])
    s.wait_heard(("pos8", 1), t, TIMEOUT)
    assert s.sim.faults.fired.count(fault="withhold_key") == fired + 1
    s.wait_notify(mark, playing_track_index=0, status=PLAYING)
    s.sim.clear_faults()
    s.pause_for(1.0)


def heard_then_paused(s, entries):
    """Loads `entries`, waits until the first one is heard, pauses and waits for the silence."""
    t = s.load_list(entries)
    s.wait_heard((entries[0], 1), t, TIMEOUT)
    t = s.must_send("pause", s.ctl.pause)
    s.model.pause(t)
    s.wait_heard(None, t + 0.6, TIMEOUT)


def ended_by_next(s, entries):
    """Loads `entries` and sends next once the first is heard; the list must end by it (the
    entries after the first cannot be opened, or there is only one): paused on the last."""
    t = s.load_list(entries)
    s.wait_heard((entries[0], 1), t, TIMEOUT)
    mark = s.ctl.frames.mark()
    t = s.must_send("next", s.ctl.next)
    s.model.next(t)
    s.wait_notify(mark, playing_track_index=len(entries) - 1, status=PAUSED, timeout=TIMEOUT)


def test_a_next_while_paused_onto_an_entry_that_cannot_be_opened_plays_the_one_after(session):
    """Found by seed 611425975: the hub's next while paused moved to an entry whose content
    could not be opened; the entry after it played, but every notify said paused."""
    s = session
    with s.content_gone("pos7"):
        heard_then_paused(s, ["pos0", "pos7", "pos3"])
        mark = s.ctl.frames.mark()
        t = s.now()
        s.sim.hub.player_command(HUB_NEXT)
        s.model.next(t, from_hub=True)
        s.wait_heard(("pos3", 1), t, TIMEOUT)
        s.wait_notify(mark, playing_track_index=2, status=PLAYING)
        s.pause_for(0.5)
        assert s.newest_notify()["frame"]["state"]["status"] == PLAYING
    s.pause_for(1.0)


@pytest.mark.parametrize("move", ["load", "next"])
def test_a_move_while_paused_onto_entries_that_all_fail_ends_paused(session, move):
    """Found by seeds 882480995 (load) and 650302421 (next): after a pause, a move onto entries
    whose content cannot be opened left the device silent and the app told something else: the
    end of the list, which such a move reaches without any track starting, was held back as
    if the device were still paused."""
    s = session
    with s.content_gone("pos7"):
        heard_then_paused(s, ["pos0", "pos7"] if move == "next" else ["pos0"])
        mark = s.ctl.frames.mark()
        if move == "load":
            s.load_list(["pos7", "pos7"])
        else:
            t = s.must_send("next", s.ctl.next)
            s.model.next(t)
        s.wait_notify(mark, playing_track_index=1, status=PAUSED, timeout=TIMEOUT)
        s.pause_for(2.0)
        assert s.newest_notify()["frame"]["state"]["status"] == PAUSED
    s.pause_for(1.0)


def test_a_play_after_the_last_entry_failed_tries_it_again(session):
    """Found by seed 11: once the last entry of a list had failed to open, a play announced
    "playing" with nothing to play. A play tries that entry again: the end is announced again
    while its content cannot be opened, and it plays once the content is back."""
    s = session
    with s.content_gone("pos7"):
        ended_by_next(s, ["pos0", "pos7"])
        mark = s.ctl.frames.mark()
        t = s.must_send("play", s.ctl.play)
        s.model.play(t)
        s.wait_notify(mark, playing_track_index=1, status=PAUSED, timeout=TIMEOUT)
        s.pause_for(1.0)
        assert s.newest_notify()["frame"]["state"]["status"] == PAUSED
    t = s.must_send("play", s.ctl.play)
    s.model.play(t)
    s.wait_heard(("pos7", 1), t, TIMEOUT)
    s.pause_for(1.0)


def test_a_shuffle_while_the_paused_track_waits_for_its_key_plays_it_once(session):
    """Found by seed 528566205: a shuffle reloaded the current entry's track, which the paused
    player was still waiting to have prepared (its key answer was late). The player went on
    with the track it held, and then played the reloaded one: the same track twice."""
    s = session
    fired = s.sim.faults.fired.count(fault="withhold_key")
    s.sim.withhold_key(count=1)
    s.model.extra_lag(s.now(), s.now() + 30, 7.0)
    t = s.load_list(["pos0", "pos3"])
    t = s.must_send("pause", s.ctl.pause)
    s.model.pause(t)
    s.pause_for(0.5)
    t = s.must_send("shuffle on", s.ctl.shuffle, True, order=["pos0", "pos3"])
    s.model.set_shuffle(t, True, ["pos0", "pos3"])
    s.pause_for(6.0)
    assert s.sim.faults.fired.count(fault="withhold_key") == fired + 1
    t = s.must_send("play", s.ctl.play)
    s.model.play(t)
    s.wait_heard(("pos3", 1), t, TIMEOUT)
    s.sim.clear_faults()
    t = s.must_send("shuffle off", s.ctl.shuffle, False)
    s.model.set_shuffle(t, False)
    s.pause_for(1.0)


# A session of its own: the fault it shows would fail the shared session's later cases.
def test_a_replace_while_paused_before_the_track_was_prepared_stays_paused(tmp_path):
    """Found by seed 959012299: a previous, then a pause and a seek while the entry's metadata
    answer was missing; the seek queued the track anew, so a replace that kept it as the current
    entry reloaded it, and the reload started playing though the device was paused."""
    testlib.skip_unless_daemon_can_play(ALSA_CONF)
    s = Session(2, tmp_path / "replace")
    try:
        s.start()
        t = s.load_list(["pos8", "pos2"], index=1)
        s.wait_heard(("pos2", 1), t, TIMEOUT)
        s.sim.withhold_mercury("hm://metadata", count=1)
        s.model.extra_lag(s.now(), s.now() + 30, 7.0)
        t = s.must_send("prev", s.ctl.prev)
        s.model.prev(t)
        s.pause_for(0.35)
        t = s.must_send("pause", s.ctl.pause)
        s.model.pause(t)
        s.pause_for(1.0)
        t = s.must_send("seek", s.ctl.seek, 3500)
        s.model.seek(t, 3500)
        s.pause_for(7.0)
        entries = ["pos3", "pos8", "pos2", "pos3"]  # pos8 stays the current entry
        t = s.must_send("replace", s.ctl.replace, entries, index=1)
        s.model.replace(t, entries, 1)
        s.pause_for(3.0)
        assert s.newest_notify()["frame"]["state"]["status"] == PAUSED
        s.finish()
    finally:
        code = s.stop()
    assert code == 0


@pytest.mark.parametrize("step", ["seek", "shuffle"])
def test_a_replace_after_a_seek_or_shuffle_at_the_end_of_the_list_stays_paused(session, step):
    """Found by seeds 381783578 (seek) and 938882379 (shuffle): the list ended, then a seek into
    the last entry or a shuffle put the device back on that entry, held paused; a replace that
    kept the entry current must leave it paused, as it does any paused entry. After the seek
    the device started playing it; after the shuffle the model expected it to."""
    s = session
    mark = s.ctl.frames.mark()
    t = s.load_list(["pos2", "pos5"], index=1, pos=s.model.durations["pos5"] - 1500)
    s.wait_heard(("pos5", 3), t, TIMEOUT)
    s.wait_notify(mark, playing_track_index=1, status=PAUSED, position_ms=0, timeout=TIMEOUT)
    s.pause_for(0.5)
    if step == "seek":
        t = s.must_send("seek 2500", s.ctl.seek, 2500)
        s.model.seek(t, 2500)
        heard_first = ("pos5", 3)
    else:
        s._sync_ctl()  # the app's position is the device's, 0 since the end: the frame carries it
        t = s.must_send("shuffle on", s.ctl.shuffle, True, order=["pos5", "pos2"])
        s.model.set_shuffle(t, True, ["pos5", "pos2"])
        heard_first = ("pos5", 1)
    s.pause_for(1.5)
    mark = s.ctl.frames.mark()
    entries = ["pos1", "pos5", "pos7"]
    t = s.must_send("replace", s.ctl.replace, entries, index=1)
    s.model.replace(t, entries, 1)
    assert s.model.status == PAUSED, "the model expects the replace to start the entry"
    s.wait_notify(mark, playing_track_index=1, timeout=TIMEOUT)
    s.pause_for(3.0)
    assert s.newest_notify()["frame"]["state"]["status"] == PAUSED
    t = s.must_send("play", s.ctl.play)
    s.model.play(t)
    s.wait_heard(heard_first, t, TIMEOUT)
    s.wait_heard(("pos7", 1), t, TIMEOUT)
    if step == "shuffle":
        t = s.must_send("shuffle off", s.ctl.shuffle, False)
        s.model.set_shuffle(t, False)
    s.pause_for(1.0)


def test_a_replace_after_a_next_at_the_last_entry_plays_as_after_the_end_of_the_list(session):
    """Found by seed 543231845: the app's next at the last entry (no repeat) leaves the device on
    that entry's start, paused, as the end of the list does; a replace that then reloads the
    entry starts it, as it does after the end of the list. The device stayed paused."""
    s = session
    ended_by_next(s, ["pos5"])
    s.pause_for(1.0)
    s._sync_ctl()
    entries = ["pos1", "pos5", "pos7"]
    t = s.must_send("replace", s.ctl.replace, entries, index=1)
    s.model.replace(t, entries, 1)
    assert s.model.status == PLAYING
    s.wait_heard(("pos5", 1), t, TIMEOUT)
    s.wait_heard(("pos7", 1), t, TIMEOUT)
    s.pause_for(1.0)


@pytest.mark.parametrize("frame", ["shuffle", "replace"])
def test_a_paused_entry_that_cannot_be_opened_is_given_up_when_a_frame_reloads_it(session, frame):
    """Seed 477799733: the list ended on an entry that cannot be opened; a shuffle (or a seek and
    a replace) made the paused device load it afresh. The queue gives it up as it gives up any
    such entry, and the one after it becomes current, still paused; a play starts that one."""
    s = session
    with s.content_gone("pos7"):
        ended_by_next(s, ["pos0", "pos7"])
        s.pause_for(1.0)
        mark = s.ctl.frames.mark()
        if frame == "shuffle":
            t = s.must_send("shuffle on", s.ctl.shuffle, True, order=["pos7", "pos3"])
            s.model.set_shuffle(t, True, ["pos7", "pos3"])
        else:
            t = s.must_send("seek 0", s.ctl.seek, 0)
            s.model.seek(t, 0)
            s.pause_for(1.0)
            t = s.must_send("replace", s.ctl.replace, ["pos7", "pos3"], index=0)
            s.model.replace(t, ["pos7", "pos3"], 0)
        s.wait_notify(mark, playing_track_index=1, status=PAUSED, timeout=TIMEOUT)
        assert (s.model.index, s.model.status) == (1, PAUSED), "the model does not expect the step"
        s.pause_for(2.0)
        t = s.must_send("play", s.ctl.play)
        s.model.play(t)
        s.wait_heard(("pos3", 1), t, TIMEOUT)
    if frame == "shuffle":
        t = s.must_send("shuffle off", s.ctl.shuffle, False)
        s.model.set_shuffle(t, False)
    s.pause_for(1.0)


def test_the_hub_goes_away_and_comes_back(session):
    s = session
    t = s.load_list(["pos9"])
    s.wait_heard(("pos9", 0), t, TIMEOUT)
    s.sim.hub.stop()
    s.pause_for(1.5)
    s.sim.hub = Hub(s.hub_path).start()
    s.sim.hub.wait_registered(timeout=TIMEOUT)
    s.pause_for(2.0)
    info = s.sim.hub.track_info(timeout=10)
    assert info["name"] == "Position 9" and info["status"] == 1, info
    s.wait_heard(("pos9", 5), t, TIMEOUT)
    run = s.heard_run(("pos9", 0), ("pos9", 5))
    assert None not in run, run


def test_the_token_endpoint_fails(tmp_path):
    """The first token request of the session fails: the track still plays (the token is asked
    for again)."""
    testlib.skip_unless_daemon_can_play(ALSA_CONF)
    s = Session(1, tmp_path / "token")
    try:
        s.start(before_hand_over=lambda sim: sim.token_error(count=1))
        t = s.load_list(["pos5"])
        s.wait_heard(("pos5", 1), t, TIMEOUT)
        assert s.sim.faults.fired.count(fault="token_error") == 1
        s.finish()
    except SessionFailure:
        raise
    finally:
        code = s.stop()
    assert code == 0
    testlib.assert_no_sanitizer_report(s.proc)


# The device feeds the next track while it still plays the end of the one before (up to its
# buffer and more); it makes the next entry current only once that track's first sound is heard.
# Until then a command acts on the track heard: next goes to the entry after it, previous to
# the entry before it, a seek within it.
@pytest.mark.parametrize("command,heard_after", [
    ("next", ("pos5", 1)), ("prev", ("pos1", 1)), ("seek 1000", ("pos0", 1))], ids=["next", "prev", "seek"])
def test_a_command_in_the_last_second_of_a_track_acts_on_the_track_heard(session, command, heard_after):
    s = session
    t = s.load_list(["pos1", "pos0", "pos5"], index=1)
    heard = s.wait_heard(("pos0", 3), t, TIMEOUT)
    # About 0.3 s before the end of pos0 is heard (its last second began when `heard` was).
    s.pause_for(max(0.0, heard + 0.65 - s.now()))
    t = s.now()
    try:
        if command == "next":
            s.must_send("next", s.ctl.next)
            s.model.next(t)
        elif command == "prev":
            s.must_send("prev", s.ctl.prev)
            s.model.prev(t)
        else:
            s.must_send(command, s.ctl.seek, 1000)
            s.model.seek(t, 1000)
        s.wait_heard(heard_after, t, 8.0)
    finally:
        # The session goes on from a known state whatever was heard.
        s.mismatch = []
        s.load_list(["pos2"])
        s.pause_for(3.0)


def test_the_next_entry_is_announced_when_its_first_sound_is_heard(session):
    """The controller is told that the entry after a track that ended by itself plays (its
    index, from position 0) when its first sound is heard, not while the end of the one before
    still plays."""
    s = session
    mark = s.ctl.frames.mark()
    t = s.load_list(["pos0", "pos5"])
    s.wait_heard(("pos0", 2), t, TIMEOUT)
    heard = s.wait_heard(("pos5", 0), t, TIMEOUT)
    # The audio data player reports the start once a second: its notify is in too.
    s.pause_for(1.5)
    moved = [(at, st) for at, st in s.notifies(mark) if st.get("playing_track_index") == 1]
    assert moved, "entry 1 was never announced"
    # `heard` is the middle of the first 100 ms window of the capture that holds pos5.
    at, first = moved[0]
    assert at >= heard - 0.25, "entry 1 announced %.2f s before its first sound was heard" % (heard - at)
    assert first.get("position_ms", 0) <= 250, "entry 1 announced at %d ms" % first.get("position_ms", 0)
    # Every later notify puts its start at the same moment (the daemon's clock, in which the
    # positions are measured, is only roughly the service's).
    start = first.get("position_measured_at", 0) - first.get("position_ms", 0)
    for at, st in moved[1:]:
        moved_by = st.get("position_measured_at", 0) - st.get("position_ms", 0) - start
        assert abs(moved_by) <= 250, "a notify at %.2f s moves the start of entry 1 by %d ms" % (
            at - s.t_start, moved_by)


# Faults the random sessions found, each replayed by its shortest sequence.

def test_a_seek_while_paused_stays_with_its_track(session):
    """Found by seed 445726153: a seek sent while paused was kept pending and applied to the
    track that a following next started (it began 3.5 s in, or was over at once)."""
    s = session
    t = s.load_list(["pos3", "pos0"])
    s.wait_heard(("pos3", 1), t, TIMEOUT)
    t = s.must_send("pause", s.ctl.pause)
    s.model.pause(t)
    s.wait_heard(None, t + 0.6, TIMEOUT)
    t = s.must_send("seek 3500", s.ctl.seek, 3500)
    s.model.seek(t, 3500)
    s.pause_for(1.0)
    mark = s.ctl.frames.mark()
    t = s.must_send("next", s.ctl.next)
    s.model.next(t)
    s.wait_heard(("pos0", 0), t, TIMEOUT)
    s.wait_heard(("pos0", 2), t, TIMEOUT)
    assert s.wait_notify(mark, playing_track_index=1, status=PLAYING)["state"]["position_ms"] == 0


def test_a_replace_that_keeps_the_playing_track_goes_on_from_its_new_place(session):
    """Found by seed 11: after a replace that kept the playing track at another index, the
    entry after its old index followed it, not the one after its new index."""
    s = session
    t = s.load_list(["pos1"])
    s.wait_heard(("pos1", 1), t, TIMEOUT)
    t = s.must_send("replace", s.ctl.replace, ["pos6", "pos8", "pos1", "pos3"], index=2)
    s.model.replace(t, ["pos6", "pos8", "pos1", "pos3"], 2)
    s.wait_heard(("pos3", 0), t, TIMEOUT)
    s.pause_for(1.0)


def test_a_list_whose_last_track_cannot_be_opened_ends_paused(session):
    """Found by seed 11: when the last entry could not be opened, the device stayed silent but
    kept announcing that it played."""
    s = session
    with s.content_gone("pos6"):
        mark = s.ctl.frames.mark()
        t = s.load_list(["pos5", "pos6"])
        s.wait_heard(("pos5", 3), t, TIMEOUT)
        s.wait_notify(mark, playing_track_index=1, status=PAUSED, timeout=TIMEOUT)
        s.pause_for(2.0)
        assert s.newest_notify()["frame"]["state"]["status"] == PAUSED


@pytest.mark.parametrize("entries", [["pos7"], ["pos7", "pos7", "pos7"]])
def test_a_repeating_list_whose_every_entry_cannot_be_opened_ends_paused(session, entries):
    """Found by seed 575628123: under repeat, a list whose every entry could not be opened was
    tried round after round without end, silent and announced as playing. Once a whole round
    failed the list ends on the last entry tried, paused, and a play tries it again."""
    s = session
    t = s.must_send("repeat on", s.ctl.repeat, True)
    s.model.set_repeat(t, ALL)
    with s.content_gone("pos7"):
        mark = s.ctl.frames.mark()
        s.load_list(entries)
        s.wait_notify(mark, playing_track_index=len(entries) - 1, status=PAUSED, timeout=TIMEOUT)
        assert s.model.status == PAUSED and s.model.index == len(entries) - 1
        s.pause_for(2.0)
        assert s.newest_notify()["frame"]["state"]["status"] == PAUSED
    t = s.must_send("play", s.ctl.play)
    s.model.play(t)
    s.wait_heard(("pos7", 1), t, TIMEOUT)
    t = s.must_send("repeat off", s.ctl.repeat, False)
    s.model.set_repeat(t, OFF)
    s.pause_for(1.0)


@pytest.mark.parametrize("key", ["pos%d" % i for i in range(10)])
def test_a_seek_into_the_last_second_plays_that_second_whole(session, key):
    """Found by seeds 683922003 and 461824205: after a seek to 0.7 s before the end of a track
    the next track came about 0.1 s later, or at once: the content was entered after the target
    (the estimate ran past it, or into the last Ogg page, whose start the demuxer cannot use),
    so the end of the track went with what lay before the target. Every layout of the
    catalogue (22.05 kHz mono tracks have 2 s pages)."""
    s = session
    duration = s.model.durations[key]
    last = duration // 1000 - 1
    following = "pos5" if key != "pos5" else "pos6"
    t = s.load_list([key, following])
    s.wait_heard((key, 1), t, TIMEOUT)
    t = s.must_send("seek %d" % (duration - 700), s.ctl.seek, duration - 700)
    s.model.seek(t, duration - 700)
    heard_last = s.wait_heard((key, last), t, TIMEOUT)
    heard_next = s.wait_heard((following, 0), t, TIMEOUT)
    # 0.7 s of the track were left; the capture is read in 0.1 s windows, one of them mixed.
    assert heard_next - heard_last >= 0.5, "the last second of %s lasted %.2f s" % (key, heard_next - heard_last)
    s.pause_for(1.0)
