"""One zeroconf hand-over from the command line, for a controller in another network
namespace than the simulator:

    python3 -m velora_sim.handover --host 10.213.0.1 --port 7864 \\
        --username simuser --auth-type 1 --auth-data <hex>

Prints the device's answer as JSON ({"status", "json", ...}); exit status 0 on HTTP 200."""

import argparse
import json
import sys

from .controller import ControllerApp


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m velora_sim.handover")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=7864)
    p.add_argument("--username", required=True)
    p.add_argument("--auth-type", type=int, default=1)
    p.add_argument("--auth-data", required=True, help="hex")
    p.add_argument("--wait", type=float, default=30.0,
                   help="seconds to wait for the device's endpoint")
    args = p.parse_args(argv)
    ctl = ControllerApp(host=args.host, port=args.port)
    info = ctl.wait_for_device(args.wait)
    rec = ctl.hand_over(args.username, args.auth_type, bytes.fromhex(args.auth_data), info=info)
    print(json.dumps({"status": rec["status"], "json": rec["json"], "device": info}))
    return 0 if rec["status"] == 200 else 1


if __name__ == "__main__":
    sys.exit(main())
