"""A fixed set of seeded random listening sessions against the velora binary (soak_env.py):
each seed's actions are checked step by step against the listening model. A failure prints the
seed, the actions so far, what was expected, heard and announced, and keeps the capture;
`scripts/soak --seed S` replays it, `scripts/soak --minutes N` tries new seeds."""
import os

import pytest

import testlib
from soak_env import ALSA_CONF, run_seed

# The seeds of the normal build (about a minute each) and the one short seed of a sanitizer
# build, which runs several times slower.
SEEDS = (11, 2027, 90210)
ACTIONS = 45
SANITIZER_SEEDS = (11,)
SANITIZER_ACTIONS = 15


def sanitizer_build():
    cache = testlib.built("CMakeCache.txt")
    try:
        with open(cache) as f:
            return any(line.startswith("VELORA_SANITIZE:") and line.split("=", 1)[1].strip()
                       for line in f)
    except OSError:
        return False


SANITIZED = sanitizer_build()


@pytest.fixture(scope="module")
def netns():
    testlib.skip_unless_daemon_can_play(ALSA_CONF)


@pytest.mark.parametrize("seed", SANITIZER_SEEDS if SANITIZED else SEEDS)
def test_seeded_session(netns, seed, tmp_path):
    summary = run_seed(seed, tmp_path / ("seed%d" % seed),
                       actions=SANITIZER_ACTIONS if SANITIZED else ACTIONS)
    print("seed %d: %s" % (seed, summary))
