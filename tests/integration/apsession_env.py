"""Helpers of the access-point session tests: the simulator in this process and the scripted
client (velora_ap_probe) as a subprocess, with its log lines and result lines collected."""
from testlib import Lines, Proc, built  # noqa: F401
from velora_sim.simulator import Simulator  # noqa: E402,F401

PROBE = built("tests", "velora_ap_probe")

CMD_PING = 0x04
CMD_WELCOME = 0xAC


class Probe:
    """The scripted client. Results are the "@ ..." lines of its standard error."""

    def __init__(self, sim, backoff_ms=(200, 1600), path=None, env=None):
        self.child = Proc([path or PROBE], env=env, split_stderr=True)
        self.proc = self.child.proc
        self.log = self.child.out
        self.err = self.child.err
        self.cmd("bundle %s" % sim.bundle_path)
        self.result(r"^@ bundle [1-9]")
        self.cmd("set ap_resolver_url %s" % sim.settings["ap_resolver_url"])
        self.result(r"^@ set 1")
        self.cmd("backoff %d %d" % backoff_ms)
        self.result(r"^@ backoff")

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def result(self, pattern, timeout=30.0, since=0, count=1):
        return self.err.wait(pattern, timeout, since, count)

    def results(self, pattern, since=0):
        return self.err.find(pattern, since)

    def call(self, line, pattern, timeout=60.0):
        """Sends a command and waits for its result line (only lines after the command count)."""
        since = self.err.mark()
        self.cmd(line)
        return self.result(pattern, timeout, since)

    def login(self, sim, auth_data=None):
        assert int(self.call("connect", r"^@ connect (-?\d+)").group(1)) >= 0
        user = sim.user
        m = self.call("login %s %d %s" % (user["username"], user["auth_type"],
                                          auth_data or user["auth_data"]), r"^@ login (\d+)")
        return int(m.group(1))

    def close(self):
        """Ends the probe; returns its exit status and all it wrote: its log, with the
        messages of libraries and sanitizers, then its result lines."""
        if self.child.running():
            try:
                self.cmd("quit")
            except OSError:
                pass
        return self.child.stop(timeout=60), list(self.log.lines) + list(self.err.lines)


def _dispatched(record):
    return record["cmd"] not in (CMD_PING, CMD_WELCOME)


def dispatched(sim, session, at_least=0):
    """Packets the access point sent to one session that the client's dispatcher handles
    (everything but pings and the login answer), once there are at least `at_least` (the
    simulator records a packet just after writing it)."""
    if at_least:
        sim.ap.sent.wait(pred=_dispatched, count=at_least, timeout=30, session=session)
    return [r for r in sim.ap.sent.items(session=session) if _dispatched(r)]


def assert_session_counters(sim):
    """What a whole daemon session must have kept right with the simulated service: no
    expired access token sent to the Web API, its audio-key and Mercury sequence numbers (each its own counter from 1, one up per request),
    a pong for every ping echoing the whole payload (pings carry bytes after the time), and
    frames stamped with the service's clock (minutes ahead of this machine's) once a ping
    set it."""
    problems = sim.ap.sequence_problems()
    assert not problems, problems
    # Tokens are accepted for a short time only: none was sent after it expired.
    stale = sim.http_refused.items(reason="no valid bearer token")
    assert not stale, stale
    bad = [p for p in sim.ap.pongs.items() if not p["matches_ping"]]
    assert not bad, bad
    for pong in sim.ap.pongs.items()[:1]:
        # Frames of that connection sent after the first ping was answered; the service's
        # clock has whole seconds.
        synced = [f for f in sim.ap.frames.items(session=pong["session"])
                  if f.get("frame", {}).get("timestamp") and f["received_at"] > pong["received_at"] + 1]
        for f in synced:
            off_ms = f["frame"]["timestamp"] - f["received_at"] * 1000
            assert abs(off_ms - sim.ap.clock_offset * 1000) < 30000, (off_ms, f)
