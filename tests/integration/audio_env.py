"""Helpers of the audio loading tests: the simulator in this process and the scripted client
(velora_audio_probe) as a subprocess."""
import os
import subprocess

from apsession_env import BUILD_DIR, Lines, Simulator  # noqa: F401  (re-exported)

AUDIO_PROBE = os.path.join(BUILD_DIR, "tests", "velora_audio_probe") if BUILD_DIR else ""
HEADER = 167


class AudioProbe:
    """The scripted client. Results are the "@ ..." lines of its standard error."""

    def __init__(self, sim, extra_settings=()):
        self.proc = subprocess.Popen([AUDIO_PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.log = Lines(self.proc.stdout)
        self.err = Lines(self.proc.stderr)
        self.call("bundle %s" % sim.bundle_path, r"^@ bundle [1-9]")
        settings = dict(sim.settings)
        settings.update(dict(extra_settings))
        for key in ("content_iv", "web_api_url", "token_url", "client_id", "client_secret", "image_url"):
            if key in settings:
                self.call("set %s %s" % (key, settings[key]), r"^@ set 1")

    def cmd(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()

    def call(self, line, pattern, timeout=60.0):
        """Sends a command and waits for its result line (only lines after the command count)."""
        since = self.err.mark()
        self.cmd(line)
        return self.err.wait(pattern, timeout, since)

    def close(self):
        """Ends the probe; returns its exit status and standard error lines."""
        try:
            if self.proc.poll() is None:
                try:
                    self.cmd("quit")
                    self.proc.stdin.close()
                except OSError:
                    pass
                self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            pass
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.log.join(10)
            self.err.join(10)
        return self.proc.returncode, list(self.err.lines)
