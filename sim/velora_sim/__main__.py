"""Command line of the simulator (see sim/run --help)."""

import argparse
import json
import logging
import os
import shutil
import signal
import sys
import tempfile
import threading

from .ap import CLOCK_OFFSET, PING_EXTRA_BYTES
from .hub import DEFAULT_PATH
from .rpc import ControlServer
from .scenario import Scenario
from .simulator import Simulator
from .util import log


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="sim/run",
        description="Runs the service simulator on loopback until SIGINT or SIGTERM. The first "
                    "line on standard output is the path of the daemon's settings file.")
    p.add_argument("--workdir", help="directory for certificates and settings (default: a "
                                     "temporary directory, removed at exit)")
    p.add_argument("--host", default="127.0.0.1", help="address every service listens on")
    p.add_argument("--country", default="DE")
    p.add_argument("--ping-interval", type=float, default=30.0, help="seconds; 0: no pings")
    p.add_argument("--first-ping-delay", type=float, default=0.0)
    p.add_argument("--pong-timeout", type=float, default=None)
    p.add_argument("--clock-offset", type=float, default=CLOCK_OFFSET,
                   help="seconds the service clock runs ahead of the local clock")
    p.add_argument("--ping-extra-bytes", type=int, default=PING_EXTRA_BYTES,
                   help="bytes after the 4-byte time in every ping")
    p.add_argument("--cdn-idle-timeout", type=float, default=600.0,
                   help="seconds a kept-alive content connection may stay idle (default 600)")
    p.add_argument("--http-max-requests", type=int, default=4,
                   help="answers per web connection, the last with Connection: close (0: no cap)")
    p.add_argument("--token-lifetime", type=float, default=20.0,
                   help="seconds an access token is accepted (expires_in)")
    p.add_argument("--reply-seq-len", type=int, choices=(2, 4, 8), default=8)
    p.add_argument("--username", default="simuser")
    p.add_argument("--auth-type", type=int, default=3)
    p.add_argument("--auth-data", help="hex (default: random)")
    p.add_argument("--content-iv", help="32 hex characters (default: random, ending in ffffffffffffff00)")
    p.add_argument("--client-id", help="32 lower-case hex characters (default: random)")
    p.add_argument("--client-secret", help="32 lower-case hex characters (default: random)")
    p.add_argument("--zeroconf-host", default="127.0.0.1")
    p.add_argument("--zeroconf-port", type=int, default=7864)
    p.add_argument("--hub", nargs="?", const=DEFAULT_PATH, default=None, metavar="PATH",
                   help="also run the device-controller hub (default path %s)" % DEFAULT_PATH)
    p.add_argument("--hub-heartbeat", type=float, default=None, metavar="SECONDS")
    p.add_argument("--setting", action="append", default=[], metavar="KEY=VALUE",
                   help="extra line for the settings file (repeatable)")
    p.add_argument("--control", help="control socket for the Python API "
                                     "(default: WORKDIR/control.sock)")
    p.add_argument("--status-file", help="write the status document (JSON) here once up")
    p.add_argument("--auto-play", action="store_true",
                   help="once the daemon answers on the zeroconf port: hand over the "
                        "credentials, load the catalogue's playlist, skip a track, pause, "
                        "resume, let it run into the next track and send the close request")
    p.add_argument("--auto-play-timeout", type=float, default=600.0,
                   help="seconds to wait for the daemon's zeroconf port (default 600)")
    p.add_argument("--auto-play-summary", metavar="PATH",
                   help="write the auto-play summary (JSON) here: the steps and the tracks the "
                        "device announced playing")
    p.add_argument("--log-level", default="info", choices=("debug", "info", "warning", "error"))
    return p.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    logging.basicConfig(level=getattr(logging, args.log_level.upper()), stream=sys.stderr,
                        format="[sim] %(asctime)s %(levelname)s %(message)s")
    extra = {}
    for s in args.setting:
        if "=" not in s:
            print("sim/run: --setting expects KEY=VALUE, got %r" % s, file=sys.stderr)
            return 2
        k, v = s.split("=", 1)
        extra[k.strip()] = v.strip()
    own_workdir = args.workdir is None
    workdir = args.workdir or tempfile.mkdtemp(prefix="velora-sim-")
    stop = threading.Event()

    def on_signal(signum, frame):
        stop.set()
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    sim = Simulator(workdir=workdir, host=args.host, country=args.country,
                    ping_interval=args.ping_interval or None,
                    first_ping_delay=args.first_ping_delay, pong_timeout=args.pong_timeout,
                    clock_offset=args.clock_offset, reply_seq_len=args.reply_seq_len,
                    username=args.username, auth_type=args.auth_type, auth_data=args.auth_data,
                    content_iv=args.content_iv, client_id=args.client_id,
                    client_secret=args.client_secret, zeroconf_host=args.zeroconf_host,
                    zeroconf_port=args.zeroconf_port, hub_path=args.hub,
                    hub_heartbeat_interval=args.hub_heartbeat, extra_settings=extra,
                    ping_extra_bytes=args.ping_extra_bytes,
                    cdn_idle_timeout=args.cdn_idle_timeout,
                    http_max_requests=args.http_max_requests,
                    token_lifetime=args.token_lifetime)
    control = None
    try:
        try:
            sim.start()
        except Exception as e:
            print("sim/run: %s" % e, file=sys.stderr)
            return 1
        control = ControlServer(sim, args.control or os.path.join(workdir, "control.sock")).start()
        status = sim.status()
        status["control"] = control.path
        status["pid"] = os.getpid()
        if args.status_file:
            tmp = args.status_file + ".tmp"
            with open(tmp, "w") as f:
                json.dump(status, f, indent=1)
            os.replace(tmp, args.status_file)
        print(sim.settings_path, flush=True)
        log.info("access point %s, resolver %s, user %s; control socket %s",
                 sim.ap_address, sim.resolver.base_url, sim.user["username"], control.path)
        if args.auto_play:
            play = Scenario(sim, stop, summary_path=args.auto_play_summary,
                            device_timeout=args.auto_play_timeout)
            threading.Thread(target=play.run, daemon=True).start()
        while not stop.wait(0.5):
            pass
        log.info("stopping")
        return 0
    finally:
        if control:
            control.stop()
        sim.stop()
        if own_workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
