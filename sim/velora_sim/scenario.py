"""The demo's scripted session (sim/run --auto-play): the simulated controller app waits for
the daemon's zeroconf endpoint, hands over the credentials, loads the playlist, lets the first
track play, skips to the next, pauses, resumes, lets it run into the following track and then
sends the close request, which ends the daemon.

It keeps a summary in a JSON file, rewritten after every step so that an interrupted run leaves
what happened so far: the controller's steps (seconds since the device announced the first
track playing, what was done) and the tracks the device announced playing in its notify frames,
named from the catalogue.

    python3 -m velora_sim.scenario SUMMARY.json     # prints the summary as lines (PYTHONPATH=sim)
"""

import json
import os
import sys
import time

from .controller import NOTIFY
from .util import log

PLAYING, PAUSED = 1, 2

# How long each part of the scenario lasts, in seconds of playback.
FIRST_TRACK_S = 3.0     # the first track plays this long before the skip
BEFORE_PAUSE_S = 1.5    # the second track plays this long before the pause
PAUSE_S = 2.5           # long enough to see in the spectrogram
LAST_TRACK_S = 3.0      # the track the second one ran into plays this long before the close


class Stopped(Exception):
    """The simulator is stopping (SIGINT/SIGTERM): the scenario ends where it is."""


def announced_tracks(frames):
    """The device's notify frames (records of ControllerApp.frames) reduced to what it said it
    played: each time its playing track changes while it reports playing, one entry
    {"index", "gid", "uri"} (gid as hex, either may be None) with the record position "at"."""
    out = []
    for pos, rec in enumerate(frames):
        if rec.get("typ") != NOTIFY:
            continue
        st = rec.get("frame", {}).get("state", {})
        if st.get("status") != PLAYING or "playing_track_index" not in st:
            continue
        index = st["playing_track_index"]
        tracks = st.get("track", [])
        ref = tracks[index] if index < len(tracks) else {}
        entry = {"index": index, "gid": ref.get("gid"), "uri": ref.get("uri")}
        if out and {k: out[-1][k] for k in entry} == entry:
            continue
        entry["at"] = pos
        out.append(entry)
    return out


def describe(entry, catalogue):
    """An announced track with the catalogue's name, key and tone: the item the device must
    play for it (an alternative for a restricted track) gives the tone."""
    item = None
    if entry.get("gid"):
        item = catalogue.by_hex(entry["gid"])
    if item is None and entry.get("uri"):
        item = next((i for i in catalogue.items.values() if i.uri == entry["uri"]), None)
    d = {"index": entry["index"], "gid": entry.get("gid"), "uri": entry.get("uri")}
    if item is not None:
        plays = item.plays_as
        d.update(key=item.key, name=item.name, freq=plays.files[0].freq if plays.files else None)
        if plays is not item:
            d["plays_as"] = plays.name
    return d


class Scenario:
    def __init__(self, sim, stop, summary_path=None, device_timeout=600.0, step_timeout=30.0):
        self.sim = sim
        self.ctl = sim.controller
        self.stop = stop
        self.summary_path = summary_path
        self.device_timeout = device_timeout
        self.step_timeout = step_timeout
        self.steps = []
        self.t0 = None          # when the device announced track 1 playing (None before)
        self.error = None
        self.done = False

    # -- summary -----------------------------------------------------------------------------
    def summary(self):
        cat = self.sim.catalogue
        tracks = [describe(e, cat) for e in announced_tracks(self.ctl.frames.items())]
        # The tones the playlist can sound, for telling them apart in the captured audio.
        tones = sorted({i.plays_as.files[0].freq for i in cat.playlist()})
        return {"steps": self.steps, "tracks": tracks, "tones": tones, "error": self.error,
                "done": self.done}

    def write_summary(self):
        if not self.summary_path:
            return
        tmp = self.summary_path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(self.summary(), f, indent=1)
        os.replace(tmp, self.summary_path)

    def step(self, what):
        t = None if self.t0 is None else round(time.monotonic() - self.t0, 1)
        self.steps.append({"t": t, "what": what})
        log.info("auto-play: %s", what)
        self.write_summary()

    # -- waiting -----------------------------------------------------------------------------
    def hold(self, seconds):
        if self.stop.wait(seconds):
            raise Stopped()

    def wait_notify(self, what, since, status, index=None):
        """The first notify of the device at or after record `since` with that play status (and
        playing track index); waits in short slices so that a stop is seen."""
        def fits(rec):
            st = rec.get("frame", {}).get("state", {})
            return st.get("status") == status and (index is None or st.get("playing_track_index") == index)
        deadline = time.monotonic() + self.step_timeout
        while True:
            if self.stop.is_set():
                raise Stopped()
            try:
                return self.ctl.frames.wait(pred=fits, typ=NOTIFY, since=since, timeout=0.5)
            except TimeoutError:
                if time.monotonic() > deadline:
                    raise TimeoutError("the device did not announce %s within %.0f s"
                                       % (what, self.step_timeout))

    # -- the scenario ------------------------------------------------------------------------
    def run(self):
        ctl = self.ctl
        try:
            log.info("auto-play: waiting for the daemon on %s:%d", ctl.host, ctl.port)
            ctl.wait_for_device(self.device_timeout)
            if self.stop.is_set():
                raise Stopped()
            rec = ctl.hand_over()
            self.step("credentials handed over (HTTP %d)" % rec["status"])
            ctl.wait_ready(self.step_timeout)
            items = self.sim.catalogue.playlist()
            mark = ctl.frames.mark()
            ctl.load([i.key for i in items], index=0)
            self.step("playlist loaded: " + ", ".join(i.name for i in items))
            self.wait_notify("the first track playing", mark, PLAYING, 0)
            self.t0 = time.monotonic()
            self.step("the device announces track 1 playing")
            self.hold(FIRST_TRACK_S)

            mark = ctl.frames.mark()
            ctl.next()
            self.step("next: skip to track 2")
            self.wait_notify("the second track playing", mark, PLAYING, 1)
            self.step("the device announces track 2 playing")
            self.hold(BEFORE_PAUSE_S)

            mark = ctl.frames.mark()
            ctl.pause()
            self.step("pause")
            self.wait_notify("the pause", mark, PAUSED)
            self.hold(PAUSE_S)

            mark = ctl.frames.mark()
            ctl.play()
            self.step("play: resume")
            self.wait_notify("playing again", mark, PLAYING, 1)
            # Track 2 ends by itself and the device moves on to track 3.
            self.wait_notify("the third track playing", mark, PLAYING, 2)
            self.step("the device announces track 3 playing: track 2 ended")
            self.hold(LAST_TRACK_S)

            self.step("close request (GET /close)")
            ctl.close_device()
            self.done = True
            self.write_summary()
        except Stopped:
            self.step("stopped")
        except Exception as e:
            self.error = str(e)
            log.error("auto-play stopped: %s", e)
            self.write_summary()
            # Without a close the demo would wait for the daemon until it is interrupted.
            try:
                ctl.close_device()
            except OSError:
                pass


def format_summary(doc):
    """The summary as the lines the demo prints."""
    lines = ["The session as the controller app saw it (seconds since the device announced "
             "track 1 playing):"]
    for s in doc.get("steps", []):
        t = "" if s.get("t") is None else "%5.1f s" % s["t"]
        lines.append("  %7s  %s" % (t, s["what"]))
    tracks = doc.get("tracks", [])
    if tracks:
        lines.append("Tracks the device announced playing:")
        for t in tracks:
            name = t.get("name") or (t.get("uri") or t.get("gid") or "unknown track")
            if t.get("plays_as"):
                name += ", played as " + t["plays_as"]
            tone = ", %d Hz" % t["freq"] if t.get("freq") else ""
            lines.append("  track %d: %s%s" % (t["index"] + 1, name, tone))
    else:
        lines.append("The device announced no track playing.")
    if doc.get("error"):
        lines.append("The scenario stopped early: " + doc["error"])
    return lines


def main(argv):
    if len(argv) != 1:
        print("usage: python3 -m velora_sim.scenario SUMMARY.json", file=sys.stderr)
        return 2
    try:
        with open(argv[0]) as f:
            doc = json.load(f)
    except (OSError, ValueError) as e:
        print("no summary of the controller app's session (%s)" % e)
        return 1
    print("\n".join(format_summary(doc)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
