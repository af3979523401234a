"""The demo's session summary (sim/run --auto-play) from notify frames of the device as the
controller app records them: which tracks the device announced playing, their catalogue names,
and the lines the demo prints, also for a session that was cut short."""

import pytest

import testlib  # noqa: F401  (puts the simulator on the import path)
from velora_sim.catalogue import Catalogue
from velora_sim.controller import HELLO, NOTIFY
from velora_sim.scenario import announced_tracks, describe, format_summary

PLAYING, PAUSED = 1, 2


@pytest.fixture(scope="module")
def catalogue():
    return Catalogue(bytes(16))


def frame(typ, status, index=None, refs=()):
    state = {"status": status, "track": [dict(r) for r in refs]}
    if index is not None:
        state["playing_track_index"] = index
    return {"typ": typ, "frame": {"state": state}}


def refs(catalogue, keys, drop=None):
    """Track list entries as the device echoes them (gid hex and URI; `drop` leaves one out)."""
    out = []
    for k in keys:
        item = catalogue.item(k)
        ref = {"gid": item.hex, "uri": item.uri}
        ref.pop(drop, None)
        out.append(ref)
    return out


# (what, [(typ, status, index)], announced indexes)
SESSIONS = [
    # The demo's session: load, next, pause, play, track 2 ends by itself.
    ("skip, pause, resume, next track",
     [(HELLO, 0, None), (NOTIFY, PLAYING, 0), (NOTIFY, PLAYING, 0), (NOTIFY, PLAYING, 1),
      (NOTIFY, PLAYING, 1), (NOTIFY, PAUSED, 1), (NOTIFY, PLAYING, 1), (NOTIFY, PLAYING, 2)],
     [0, 1, 2]),
    # A track loaded paused counts once it plays; going back to a track counts again.
    ("loaded paused, previous",
     [(NOTIFY, PAUSED, 0), (NOTIFY, PAUSED, 1), (NOTIFY, PLAYING, 1), (NOTIFY, PLAYING, 0)],
     [1, 0]),
    ("never playing", [(HELLO, 0, None), (NOTIFY, PAUSED, 0)], []),
]


@pytest.mark.parametrize("what,frames,indexes", SESSIONS, ids=[s[0] for s in SESSIONS])
@pytest.mark.parametrize("drop", [None, "gid", "uri"])
def test_announced_tracks_follow_the_playing_track(catalogue, what, frames, indexes, drop):
    keys = ["a440", "c523", "e659"]
    recs = [frame(t, s, i, refs(catalogue, keys, drop)) for t, s, i in frames]
    found = announced_tracks(recs)
    assert [e["index"] for e in found] == indexes
    names = [describe(e, catalogue)["name"] for e in found]
    assert names == [catalogue.item(keys[i]).name for i in indexes]


def test_summary_lines(catalogue):
    recs = [frame(NOTIFY, PLAYING, i, refs(catalogue, ["a440", "restricted"])) for i in (0, 1)]
    tracks = [describe(e, catalogue) for e in announced_tracks(recs)]
    doc = {"steps": [{"t": None, "what": "credentials handed over (HTTP 200)"},
                     {"t": 0.0, "what": "the device announces track 1 playing"},
                     {"t": 3.04, "what": "next: skip to track 2"}],
           "tracks": tracks, "error": None}
    lines = format_summary(doc)
    assert lines[1:] == [
        "           credentials handed over (HTTP 200)",
        "    0.0 s  the device announces track 1 playing",
        "    3.0 s  next: skip to track 2",
        "Tracks the device announced playing:",
        "  track 1: A440 Sine, 440 Hz",
        "  track 2: F698 Sine (restricted), played as G784 Sine (alternative), 784 Hz"]
    cut = format_summary({"steps": [], "tracks": [], "error": "the device did not answer"})
    assert cut[1:] == ["The device announced no track playing.",
                       "The scenario stopped early: the device did not answer"]
