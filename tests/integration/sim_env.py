"""Makes the service simulator (sim/velora_sim) importable from integration tests:
`import sim_env` first, then `from velora_sim import Simulator`."""

import os
import sys

SOURCE_DIR = os.environ.get("VELORA_SOURCE_DIR") or os.path.abspath(
    os.path.join(os.path.dirname(__file__), "..", ".."))
SIM_DIR = os.path.join(SOURCE_DIR, "sim")
if SIM_DIR not in sys.path:
    sys.path.insert(0, SIM_DIR)
