"""Queued tracks and the track queue over a logged-in session against the simulator: metadata,
file choice, audio key and content URL up to a playable file, and the failure paths (time-outs,
key errors, failed URL lookups, restricted and unplayable tracks)."""
import os
import re

import pytest

from audio_env import AUDIO_PROBE, HEADER, AudioProbe, Simulator

pytestmark = pytest.mark.skipif(not AUDIO_PROBE or not os.path.exists(AUDIO_PROBE),
                                reason="audio probe not built")

READY, FAILED = 5, 6


@pytest.fixture(scope="module")
def sim():
    s = Simulator(ping_interval=0)
    s.start()
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def probe(sim):
    p = AudioProbe(sim)
    try:
        user = sim.user
        m = p.call("login %s %d %s" % (user["username"], user["auth_type"], user["auth_data"]),
                   r"^@ login (\d+) country=(\S*)")
        assert int(m.group(1)) > 0 and m.group(2) == sim.catalogue.country
        yield p
    finally:
        sim.clear_faults()
        status, err = p.close()
        assert status == 0, "\n".join(err[-40:])
        assert not [line for line in err if "Sanitizer" in line], "\n".join(err)


def load(probe, sim, keys, index=0):
    refs = []
    for key in keys:
        item = sim.catalogue.item(key)
        refs.append("%s:%s" % (item.kind, item.hex))
    probe.call("load %d %s" % (index, " ".join(refs)), r"^@ loaded %d" % len(keys))


def tracks(probe):
    since = probe.err.mark()
    m = probe.call("tracks", r"^@ tracks (\d+) index=(-?\d+)")
    rows = []
    for line in probe.err.lines[since:]:
        t = re.match(r"^@ track (\d+) gid=(\S*) state=(\d+) retries=(\d+) urlfail=(\d+) file=(\S*) id=(\S*) name=(.*)$", line)
        if t:
            rows.append({"gid": t.group(2), "state": int(t.group(3)), "retries": int(t.group(4)),
                         "urlfail": int(t.group(5)), "file": t.group(6), "id": t.group(7), "name": t.group(8)})
    return rows, int(m.group(2))


def play(probe, tmp_path, i):
    path = tmp_path / ("track%d" % i)
    m = probe.call("play %d %s" % (i, path), r"^@ play (\d) (\d+)")
    assert m.group(1) == "1"
    return path.read_bytes()


def test_tracks_become_ready_and_play_their_chosen_file(sim, probe, tmp_path):
    mark = sim.ap.mercury.mark()
    load(probe, sim, ["a440", "c523", "e659"])
    probe.log.wait(r"state changed: 4 -> 5", count=2)
    rows, index = tracks(probe)
    a440, c523 = sim.catalogue.item("a440"), sim.catalogue.item("c523")
    # The preload window: the current entry and the next one, not the one after.
    assert [r["gid"] for r in rows] == [a440.hex, c523.hex] and index == 0
    assert [r["state"] for r in rows] == [READY, READY]
    # Format 1 is preferred; c523 has only formats 2 and 0 and falls back to format 0.
    assert rows[0]["file"] == a440.file(1).hex and rows[1]["file"] == c523.file(0).hex
    assert rows[0]["name"] == "A440 Sine" and rows[0]["id"] == a440.hex

    uris = [r["uri"] for r in sim.ap.mercury.items()[mark:] if r.get("method") == "GET"]
    assert uris == [a440.metadata_uri, c523.metadata_uri]
    keys = sim.ap.key_requests.items()
    assert [(k["gid"], k["file_id"], k["answer"]) for k in keys[-2:]] == [
        (a440.hex, a440.file(1).hex, "key"), (c523.hex, c523.file(0).hex, "key")]
    resolves = sim.webapi.requests.items()[-2:]
    assert [r["status"] for r in resolves] == [200, 200]
    assert all(r["query"] == "alt=json&product=9" for r in resolves)

    assert play(probe, tmp_path, 0) == a440.file(1).plain[HEADER:]
    assert play(probe, tmp_path, 1) == c523.file(0).plain[HEADER:]
    sim.assert_clean()


def test_restricted_track_plays_its_alternative_then_an_episode_loads(sim, probe, tmp_path):
    load(probe, sim, ["restricted", "episode"])
    probe.log.wait(r"state changed: 4 -> 5", count=2)
    rows, _ = tracks(probe)
    restricted, alt = sim.catalogue.item("restricted"), sim.catalogue.item("restricted_alt2")
    episode = sim.catalogue.item("episode")
    # Names from the requested track, id and file from the first playable alternative.
    assert rows[0]["name"] == restricted.name and rows[0]["id"] == alt.hex
    assert rows[0]["file"] == alt.file(1).hex
    assert sim.ap.key_requests.items()[-2]["gid"] == alt.hex
    assert rows[1]["gid"] == episode.hex and rows[1]["state"] == READY
    assert rows[1]["name"] == episode.name and rows[1]["file"] == episode.files[0].hex
    assert episode.metadata_uri in [r["uri"] for r in sim.ap.mercury.items()]
    assert play(probe, tmp_path, 0) == alt.file(1).plain[HEADER:]
    assert play(probe, tmp_path, 1) == episode.files[0].plain[HEADER:]


def test_unplayable_track_fails_and_the_next_entry_takes_its_place(sim, probe):
    keys_before = len(sim.ap.key_requests)
    load(probe, sim, ["unplayable", "a440"])
    probe.log.wait(r"File not available for playback")
    probe.log.wait(r"Removing FAILED track from preload queue")
    probe.log.wait(r"state changed: 4 -> 5")
    rows, index = tracks(probe)
    assert [r["gid"] for r in rows] == [sim.catalogue.item("a440").hex] and index == 1
    assert [k["gid"] for k in sim.ap.key_requests.items()[keys_before:]] == [sim.catalogue.item("a440").hex]


def test_withheld_metadata_times_out_three_times_then_fails(sim, probe):
    a440 = sim.catalogue.item("a440")
    sim.withhold_mercury(uri_prefix="hm://metadata/", count=3)
    mark = sim.ap.mercury.mark()
    keys_before = len(sim.ap.key_requests)
    load(probe, sim, ["a440"])
    for retry in (1, 2):
        probe.log.wait(r"timeout in state 1 after \d+ ms \(retry %d/3\), resetting to QUEUED" % retry, timeout=20)
    probe.log.wait(r"exceeded max retry count \(3\) after timeout in state 1, setting to FAILED", timeout=20)
    probe.log.wait(r"Removing FAILED track from preload queue")
    asked = [r for r in sim.ap.mercury.items()[mark:] if r.get("uri") == a440.metadata_uri]
    assert [r.get("answer") for r in asked] == ["withheld"] * 3
    assert len(sim.ap.key_requests) == keys_before


@pytest.mark.parametrize("fault", ["error", "short"])
def test_refused_or_short_key_answer_times_out_and_repeats_the_chain(sim, probe, fault):
    a440 = sim.catalogue.item("a440")
    if fault == "error":
        sim.key_error(count=1)
    else:
        # 0x0D with 2 bytes: no whole sequence number, so no request can be matched with it.
        sim.short_key_answer(count=1)
    mark = sim.ap.mercury.mark()
    keys_before = len(sim.ap.key_requests)
    load(probe, sim, ["a440"])
    if fault == "error":
        probe.log.wait(r"Failed to get audio key")
    probe.log.wait(r"timeout in state 3 after \d+ ms \(retry 1/3\)", timeout=20)
    probe.log.wait(r"state changed: 4 -> 5", timeout=20)
    rows, _ = tracks(probe)
    assert rows[0]["state"] == READY and rows[0]["retries"] == 1
    asked = [r for r in sim.ap.mercury.items()[mark:] if r.get("uri") == a440.metadata_uri]
    assert len(asked) == 2
    assert len(sim.ap.key_requests) - keys_before == 2


@pytest.mark.parametrize("fault", ["not_json", "empty_cdnurl", "cdnurl_not_string", "refused"])
def test_eleventh_failed_url_lookup_fails_the_track(sim, probe, fault):
    """Unusable answers count like failed connections: ten keep the track waiting for its
    URL, the eleventh fails it."""
    if fault == "refused":
        sim.refuse_connections("webapi", count=None)
    else:
        sim.storage_resolve_fault(kind=fault, count=None)
    mark = sim.webapi.requests.mark()
    load(probe, sim, ["a440"])
    probe.log.wait(r"cdnUrlFailedCnt: 11, set state: 6")
    probe.log.wait(r"Removing FAILED track from preload queue")
    if fault == "refused":
        assert len(probe.log.find(r"CDN URL fetch failed")) == 11
    else:
        assert len(sim.webapi.requests.items()[mark:]) == 11
        assert len(probe.log.find(r"CDN URL parse failed")) == 11


@pytest.mark.parametrize("late, key_requests", [("metadata", 1), ("key", 2)])
def test_an_answer_after_its_time_out_leaves_the_ready_track_as_it_is(sim, probe, tmp_path, late, key_requests):
    """The first metadata (or key) answer comes 3 s after the request timed out: by then the
    second request was answered and the track is ready. The late answer is dropped; the track
    keeps its file, key and state and plays."""
    a440 = sim.catalogue.item("a440")
    if late == "metadata":
        sim.delay_mercury(8.0, uri_prefix="hm://metadata/", count=1)
    else:
        sim.delay_key(8.0, count=1)
    keys_before = len(sim.ap.key_requests)
    since = probe.log.mark()
    load(probe, sim, ["a440"])
    probe.log.wait(r"timeout in state %d after \d+ ms \(retry 1/3\)" % (1 if late == "metadata" else 3),
                   timeout=20, since=since)
    probe.log.wait(r"state changed: 4 -> 5", timeout=20, since=since)
    probe.log.wait(r"%s answer to request \d+ dropped" % ("metadata" if late == "metadata" else "audio key"),
                   timeout=20, since=since)
    rows, _ = tracks(probe)
    assert [(r["state"], r["retries"], r["file"]) for r in rows] == [(READY, 1, a440.file(1).hex)]
    assert not probe.log.find(r"state changed: 5 -> ", since=since)
    assert len(sim.ap.key_requests) - keys_before == key_requests
    assert play(probe, tmp_path, 0) == a440.file(1).plain[HEADER:]
