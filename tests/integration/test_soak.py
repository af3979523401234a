"""A fixed set of seeded random listening sessions against the velora binary (soak_env.py):
each seed's actions are checked step by step against the listening model. A failure prints the
seed, the actions so far, what was expected, heard and announced, and keeps the capture;
`scripts/soak --seed S` replays it, `scripts/soak --minutes N` tries new seeds."""
import random
import types

import pytest

import testlib
from soak_env import ALSA_CONF, SANITIZED, Session, run_seed

# The seeds of the normal build (about a minute each) and the one short seed of a sanitizer
# build, which runs several times slower.
SEEDS = (11, 683922003)
ACTIONS = 32
SANITIZER_SEEDS = (445726153,)
SANITIZER_ACTIONS = 12


@pytest.fixture(scope="module")
def netns():
    testlib.skip_unless_daemon_can_play(ALSA_CONF)


@pytest.mark.parametrize("seed", SANITIZER_SEEDS if SANITIZED else SEEDS)
def test_seeded_session(netns, seed, tmp_path):
    summary = run_seed(seed, tmp_path / ("seed%d" % seed), long_lists=not SANITIZED,
                       actions=SANITIZER_ACTIONS if SANITIZED else ACTIONS)
    print("seed %d: %s" % (seed, summary))


def test_a_notify_window_of_a_long_list_names_the_entry_the_device_announces():
    """A list of 10,000 entries is announced as a window around the current entry. The driver
    must read the device's entry from it also when the model's clock has moved on (a track
    started late): it waits for the device while the device still announces the late entry
    (seed 469292569 sent a next there and judged it from the entry after)."""
    rng = random.Random(469292569)
    keys = ["pos%d" % i for i in range(10)]
    entries = [rng.choice(keys) for _ in range(10000)]
    s = Session.__new__(Session)
    s.model = types.SimpleNamespace(entries=entries, index=7812)
    s.by_gid = {k: k for k in keys}

    def window(current, first=None):
        first = current - 529 if first is None else first
        return {"playing_track_index": current - first, "track": [{"gid": e} for e in entries[first:first + 1059]]}

    cases = [(window(7812), 7812), (window(7811), 7811), (window(7814), 7814), (window(7900), None)]
    assert [s.notify_index(st) for st, _ in cases] == [want for _, want in cases]
    s.model.index = 3
    assert s.notify_index(window(2, first=0)) == 2
