"""Helpers of the audio loading tests: the simulator in this process and the scripted client
(velora_audio_probe) as a subprocess."""
from testlib import Proc, built
from velora_sim.httpd import Response
from velora_sim.simulator import Simulator  # noqa: F401  (re-exported)

AUDIO_PROBE = built("tests", "velora_audio_probe")
ALSA_TEST_CONF = built("tests", "alsa", "alsa-pacedfile.conf")
HEADER = 167


class AudioProbe:
    """The scripted client. Results are the "@ ..." lines of its standard error."""

    def __init__(self, sim, extra_settings=(), env=None):
        self.child = Proc([AUDIO_PROBE], env=env, split_stderr=True)
        self.log = self.child.out
        self.err = self.child.err
        self.call("bundle %s" % sim.bundle_path, r"^@ bundle [1-9]")
        settings = dict(sim.settings)
        settings.update(dict(extra_settings))
        for key in ("ap_resolver_url", "content_iv", "web_api_url", "token_url", "client_id",
                    "client_secret", "image_url"):
            if key in settings:
                self.call("set %s %s" % (key, settings[key]), r"^@ set 1")

    def cmd(self, line):
        self.child.send(line + "\n")

    def call(self, line, pattern, timeout=60.0):
        """Sends a command and waits for its result line (only lines after the command count)."""
        since = self.err.mark()
        self.cmd(line)
        try:
            return self.err.wait(pattern, timeout, since)
        except AssertionError as e:
            # A probe that stopped answering: where each of its threads is says why.
            raise AssertionError("%s\nstacks of the probe:\n%s" % (e, self.child.stacks())) from None

    def close(self):
        """Ends the probe; returns its exit status and all it wrote: its log, with the
        messages of libraries and sanitizers, then its result lines."""
        try:
            self.cmd("quit")
        except OSError:
            pass
        status = self.child.stop(timeout=60)
        return status, list(self.log.lines) + list(self.err.lines)


class LyingBody(bytes):
    """A body whose Content-Length promises more than is sent (the connection then closes)."""

    def __len__(self):
        return bytes.__len__(self) + 5000


def cut_short(resp, keep):
    """The answer with its headers, but only `keep` bytes of its body before the connection
    closes."""
    out = Response(resp.status, b"", content_type="application/octet-stream", headers=resp.headers, close=True)
    out.body = LyingBody(resp.body[:keep])
    return out
