"""A fixed set of seeded random listening sessions against the velora binary (soak_env.py):
each seed's actions are checked step by step against the listening model. A failure prints the
seed, the actions so far, what was expected, heard and announced, and keeps the capture;
`scripts/soak --seed S` replays it, `scripts/soak --minutes N` tries new seeds."""
import pytest

import testlib
from soak_env import ALSA_CONF, SANITIZED, run_seed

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
