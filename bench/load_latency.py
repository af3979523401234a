#!/usr/bin/python3
"""Load latency of the velora binary on loopback: the time from the controller's load frame
(pushed by the simulator's access point) to the first sound at the paced capture device, for
RUNS loads of the short track "tiny" (each played out before the next load). Prints every run,
the median, and the median of each stage taken from the daemon's log timestamps:

    push -> "Load frame"        the frame reaches the Spirc handler
    -> track READY              the queue has loaded metadata, audio key and content URL
    -> "Got track ID"           the track player has taken it (its loop's sleeps and waits)
    -> file opened              head and tail of the content file fetched (HTTPS)
    -> first sound              the pre-feed (after its first 100 ms sleep), the decoder's
                                probe of the stream, the device filled and started

Run by hand as root (it makes a private network namespace):
    bench/load_latency.py [RUNS]          # VELORA_BUILD_DIR (default build/) has velora
Not part of the tests: it asserts nothing."""
import os
import re
import statistics
import sys
import tempfile
import time
from datetime import datetime

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
os.environ.setdefault("VELORA_BUILD_DIR", os.path.join(SOURCE, "build"))
os.environ.setdefault("VELORA_BIN", os.path.join(os.environ["VELORA_BUILD_DIR"], "velora"))

import testlib  # noqa: E402
from capture import levels, played_ms  # noqa: E402
from velora_sim.simulator import Simulator  # noqa: E402

STAMP = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\]")
STAGES = [("load frame", r"Load frame \d+!"), ("track ready", r"state changed: \d+ -> 5"),
          ("track taken", r"Got track ID="), ("file opened", r"Header and footer bytes received")]


def log_time(line):
    """The daemon's log timestamp (UTC wall clock) of a line, as time.time() seconds."""
    m = STAMP.search(re.sub(r"\x1b\[[0-9;]*m", "", line))
    if not m:
        return None
    return datetime.strptime(m.group(1) + "+0000", "%Y-%m-%d %H:%M:%S.%f%z").timestamp()


def first_sound(capture, since_ms):
    """Waits for a window above silence after since_ms of capture; its position in ms."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        end = played_ms(capture)
        if end > since_ms + 10:
            lv = levels(capture, since_ms, end)
            for i, x in enumerate(lv):
                if x > 500:
                    return since_ms + 10 * i
        time.sleep(0.003)
    raise TimeoutError("no sound")


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    why = testlib.enter_private_network()
    if why:
        sys.exit(why)
    tmp = tempfile.mkdtemp(prefix="velora-latency-")
    hub = os.path.join(tmp, "hub.sock")
    capture = os.path.join(tmp, "capture.wav")
    sim = Simulator(hub_path=hub, extra_settings={"controller_socket": hub})
    sim.start()
    proc = None
    try:
        env = testlib.daemon_env(sim.settings_path, ALSA_CONFIG_PATH=testlib.built("tests", "alsa", "alsa-pacedfile.conf"),
                                 VELORA_PCM_CAPTURE=capture)
        proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$1"', tmp, testlib.VELORA], env=env)
        ctl = sim.controller
        ctl.wait_for_device(timeout=60)
        ctl.hand_over()
        ctl.wait_ready(timeout=60)
        totals, stages = [], {name: [] for name, _ in STAGES + [("sound", None)]}
        offset = time.time() - time.monotonic()
        for i in range(runs + 1):
            mark = proc.mark()
            since = played_ms(capture)
            pushed = time.monotonic()
            ctl.load(["tiny"], index=0)
            at_ms = first_sound(capture, since)
            # The capture's clock: the first sound was played when the file reached it.
            while played_ms(capture) < at_ms:
                time.sleep(0.001)
            heard = time.monotonic()
            times = [log_time(proc.wait(p, since=mark).string) - offset for _, p in STAGES]
            if i == 0:
                # The first load also starts the track player and the decoder: reported apart.
                print("first load (player and decoder start): %.0f ms" % ((heard - pushed) * 1000))
            else:
                totals.append(heard - pushed)
                prev = pushed
                for (name, _), t in zip(STAGES, times):
                    stages[name].append(t - prev)
                    prev = t
                stages["sound"].append(heard - prev)
                print("run %d: %.0f ms (%s)" % (i, (heard - pushed) * 1000, ", ".join(
                    "%s %.0f" % (n, v[-1] * 1000) for n, v in stages.items())))
            # Played out: the end of the list resets the player before the next load.
            ended = proc.wait(r"eofCallback: queue finished", since=mark, timeout=30).string
            proc.wait(r"Resetting state", since=proc.lines.index(ended, mark), timeout=30)
            # The capture device writes what it played every 20 ms: its file has the whole tail
            # before the next load is timed.
            time.sleep(0.1)
        print("median load -> first sound over %d runs: %.0f ms" % (runs, statistics.median(totals) * 1000))
        for name, values in stages.items():
            print("  median %-12s %.0f ms" % (name, statistics.median(values) * 1000))
    finally:
        if proc is not None:
            testlib.stop_daemon(proc)
            with open(os.path.join(tmp, "velora.log"), "w") as f:
                f.write(proc.output())
        sim.stop()
        print("daemon log in %s" % tmp)


if __name__ == "__main__":
    main()
