"""Velora service simulator: the other side of every protocol the daemon speaks, on loopback.

    from velora_sim import Simulator
    with Simulator(ping_interval=1.0) as sim:
        ...  # run the daemon with VELORA_SETTINGS=sim.settings_path

See sim/README.md for the API."""

from .simulator import Simulator
from .controller import ControllerApp
from .hub import Hub
from .rpc import SimProcess, RemoteError

__all__ = ["Simulator", "ControllerApp", "Hub", "SimProcess", "RemoteError"]
