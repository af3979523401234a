"""A seeded random listening session against the velora binary: the simulator's controller app,
hub and fault knobs drive the daemon with weighted random actions and random waits, and after
every action the checker compares what the capture device heard, what the device announced in
its notify frames and what the hub's track record says with the listening model
(listening_model.py). The daemon must stay alive, report nothing to a sanitizer and keep its
memory, descriptors and threads from growing.

A failure raises SessionFailure with the seed, the actions so far, what was expected and what
was heard and announced in the last seconds; the capture (WAV and a spectrogram of its last
seconds) stays in the session's directory. The same seed replays the same actions.

Run from scripts/soak or test_soak.py; `python3 soak_env.py --seed S` replays one seed.
"""
import argparse
import contextlib
import json
import os
import random
import shutil
import subprocess
import sys
import time

import testlib
from capture import played_ms, tone_windows
from listening_model import ALL, LEAD_S, NONE, OFF, ONE, PAUSED, PLAYING, ListeningModel
from velora_sim.catalogue import position_of
from velora_sim.hub import Hub
from velora_sim.simulator import Simulator

ALSA_CONF = testlib.built("tests", "alsa", "alsa-pacedfile.conf")
START_VOLUME = 20000
# Hub player commands.
HUB_NEXT, HUB_PREV, HUB_TOGGLE, HUB_PAUSE, HUB_PLAY = 1, 2, 3, 4, 5
HUB_REPEAT_ONE, HUB_REPEAT_ALL, HUB_SHUFFLE, HUB_REPEAT_OFF = 7, 8, 9, 10
# Tolerances.
# A notify's position (extrapolated to now while playing) against the model's, in ms, on top
# of the model's lag.
POSITION_TOLERANCE_MS = 1500
# How far from the model's index a notify's window of a long list is looked for.
WINDOW_SEARCH = 8
# Consecutive 100 ms windows of the capture that may disagree with the model before it counts
# as a fault (an onset, a click at a tone change).
MISMATCH_WINDOWS = 3
# The level of a tone against the one the volume asks for (a tone at full volume has RMS
# FULL_SCALE_RMS in the capture: the test tones are sines at half of full scale).
FULL_SCALE_RMS = 0.5 * 32767 / 2 ** 0.5
LEVEL_TOLERANCE = 0.15
# The capture not growing for this long counts as silence from then on (the device writes in
# periods).
STALL_S = 0.8
# Growth allowed over a session, from the median of its first samples to the last ones.
RSS_GROWTH_KB = 12 * 1024
FD_GROWTH = 4
THREAD_GROWTH = 2
# Actions are not sent in the last moments of a track (the driver waits for the next one): the
# device may be up to the model's LEAD_S ahead of the model's clock (a track that followed
# another by itself is anchored to the capture within a window or so), so within that much of
# the model's end of a track the listener cannot tell which track a command would meet. The
# device itself acts on the track heard until the next one's first sound
# (test_soak_faults.py: a command in the last second of a track).
END_GUARD_S = LEAD_S
# Each wait for the daemon (log-in, subscription, hub registration).
TIMEOUT = 60


def sanitizer_build():
    """Whether the daemon under test was built with a sanitizer (it then runs several times
    slower: the tolerances of reaction time grow)."""
    try:
        with open(testlib.built("CMakeCache.txt")) as f:
            return any(line.startswith("VELORA_SANITIZE:") and line.split("=", 1)[1].strip() for line in f)
    except OSError:
        return False


SANITIZED = sanitizer_build()
# How much later a sanitizer build may react.
SANITIZER_SLOWDOWN = 2.0


class SessionFailure(AssertionError):
    pass


def _weighted(rng, table):
    total = sum(w for _, w in table)
    x = rng.uniform(0, total)
    for name, w in table:
        x -= w
        if x <= 0:
            return name
    return table[-1][0]


# The actions and their weights. "faults" also covers the hub going away and the access point
# dropping the connection.
ACTIONS = [
    ("load", 7), ("play", 5), ("pause", 5), ("play_twice", 1), ("pause_twice", 1), ("seek", 7),
    ("next", 7), ("prev", 5), ("volume", 3), ("repeat", 3), ("shuffle", 3), ("replace", 3),
    ("hub_next", 3), ("hub_prev", 2), ("hub_toggle", 3), ("hub_repeat", 3), ("hub_shuffle", 2),
    ("hub_query", 3), ("wait_end", 5),
    ("fault_cdn_drop", 2), ("fault_ap_drop", 2), ("fault_ap_drop_mid_track", 1),
    ("fault_late_metadata", 1), ("fault_late_key", 1), ("fault_missing_metadata", 1),
    ("fault_missing_key", 1), ("fault_content_gone", 1), ("fault_token", 1), ("fault_hub_drop", 1),
    ("fault_hub_restart", 1),
]


class Session:
    """One daemon, one simulator, one seed. run() performs `actions` actions (or runs until
    `seconds` have passed) and raises SessionFailure at the first disagreement."""

    def __init__(self, seed, workdir, actions=40, seconds=None, long_lists=False, actions_table=None,
                 end_guard=END_GUARD_S):
        self.seed, self.workdir = seed, str(workdir)
        self.rng = random.Random(seed)
        self.n_actions, self.seconds = actions, seconds
        self.long_lists = long_lists
        self.end_guard = end_guard
        self.table = actions_table or ACTIONS
        self.log = []            # (t, text) of every action
        self.faults = {}         # fault kind -> times armed
        self.counts = {}         # action -> times done
        self.samples = []        # (rss kB, fds, threads)
        self.cursor_ms = 0       # the capture analysed up to here
        self.anchors = []        # (monotonic time, capture ms)
        self.cap_t0 = None       # the monotonic time of the capture's start
        self.heard = []          # (t, label, rms) of the windows analysed
        self.pending_delays = []  # (simulator fault, model delay entry, window after it fired)
        self.mismatch = []       # the run of windows that disagree so far
        self.last_lab = None     # the last window's label that was not "?"
        self.stalled_since = None  # when the capture last grew, while it does not
        self.silent_until = 0.0    # silence of a stalled capture checked up to here
        self.sim = self.proc = None
        self.t_start = None
        self.checks = 0

    # -- life --------------------------------------------------------------------------------
    def start(self, before_hand_over=None):
        os.makedirs(self.workdir, exist_ok=True)
        self.hub_path = os.path.join(self.workdir, "hub.sock")
        self.capture = os.path.join(self.workdir, "capture.wav")
        self.sim = Simulator(hub_path=self.hub_path, extra_settings={"controller_socket": self.hub_path})
        self.sim.start()
        self.tracks = self.sim.catalogue.add_position_tracks()
        self.keys = [t.key for t in self.tracks]
        self.by_gid = {t.hex: t.key for t in self.tracks}
        self.model = ListeningModel({t.key: t.duration_ms for t in self.tracks}, START_VOLUME,
                                    slow=SANITIZER_SLOWDOWN if SANITIZED else 1.0)
        cwd = os.path.join(self.workdir, "cwd")
        os.makedirs(cwd, exist_ok=True)
        env = testlib.daemon_env(self.sim.settings_path, ALSA_CONFIG_PATH=ALSA_CONF,
                                 VELORA_PCM_CAPTURE=self.capture, VELORA_PCM_GAPS="1")
        self.proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$1"', cwd, testlib.VELORA], env=env)
        self.ctl = self.sim.controller
        self.sim.hub.wait_registered(timeout=TIMEOUT)
        self.ctl.wait_for_device(timeout=TIMEOUT)
        if before_hand_over is not None:
            before_hand_over(self.sim)
        assert self.ctl.hand_over()["status"] == 200
        self.ctl.wait_ready(timeout=TIMEOUT)
        self.proc.wait(r"SpotifyApi initialized", timeout=TIMEOUT)
        self.t_start = time.monotonic()

    def stop(self):
        """Ends the daemon and the simulator; returns the daemon's exit status."""
        code = None
        if self.proc is not None:
            code = testlib.stop_daemon(self.proc)
            with open(os.path.join(self.workdir, "velora.log"), "w") as f:
                f.write(self.proc.output())
        if self.sim is not None:
            self.sim.stop()
        return code

    # -- the run -----------------------------------------------------------------------------
    def run(self):
        self.act("load")
        n = 1
        while True:
            if self.seconds is not None:
                if time.monotonic() - self.t_start >= self.seconds:
                    break
            elif n >= self.n_actions:
                break
            self.act(_weighted(self.rng, self.table))
            n += 1
        self.finish()
        return n

    def now(self):
        return time.monotonic()

    def service_time(self):
        """The service's clock (seconds since the epoch), which the frames' times are in."""
        return time.time() + self.sim.ap.clock_offset

    def note(self, text):
        self.log.append((self.now() - (self.t_start or self.now()), text))

    def act(self, name):
        self.counts[name] = self.counts.get(name, 0) + 1
        self.sync_natural()
        self.wait_failing_given_up()
        getattr(self, "do_" + name)()
        self.pause_for(self.rng.uniform(0.3, 2.5))
        self.check_notify()

    def pause_for(self, seconds):
        """Waits, checking what is heard every half second."""
        end = self.now() + seconds
        while True:
            self.check()
            left = end - self.now()
            if left <= 0:
                return
            time.sleep(min(0.5, left))

    # -- the controller app ------------------------------------------------------------------
    def _send(self, what, fn, *args, **kw):
        """Sends a frame; returns whether the device's session got it (frames sent while it is
        logging in again are lost, as with the real service, and the model does not move)."""
        self.note(what)
        rec = fn(*args, **kw)
        if not rec["reached"]:
            self.note("  (not delivered: no subscribed session)")
        return bool(rec["reached"])

    def must_send(self, what, fn, *args, **kw):
        """Sends a frame the deterministic tests rely on; returns the time it was sent, for the
        model (a frame the device's session did not get fails the test)."""
        t = self.now()
        if not self._send(what, fn, *args, **kw):
            self.fail("%s not delivered" % what)
        return t

    def _sync_ctl(self):
        """The controller's own view follows the device's modes and position (as a real app's
        does from the notify frames)."""
        self.ctl.repeat_on = self.model.repeat != OFF
        self.ctl.shuffle_on = self.model.shuffle
        self.model.advance(self.now())
        self.ctl.position_ms = self.model.position(self.now()) if self.model.current_key() else 0

    def random_list(self):
        big = self.rng.random() < 0.05   # drawn either way: a seed's actions do not depend on it
        if self.long_lists and big:
            n = 10000
        else:
            n = self.rng.randint(1, 30)
        return [self.rng.choice(self.keys) for _ in range(n)]

    def load_list(self, entries, index=0, pos=0):
        """A load of exactly this list (the deterministic tests)."""
        self._sync_ctl()
        t = self.must_send("load %s index %d at %d ms" % (entries, index, pos), self.ctl.load, entries,
                           index=index, position_ms=pos, repeat=self.ctl.repeat_on, shuffle=self.ctl.shuffle_on)
        self.model.load(t, entries, index, pos)
        return t

    def wait_heard(self, lab, since, timeout=20.0):
        """Waits (checking as usual) until the capture holds `lab` ((key, second) or None for
        silence) after time `since`; returns the time it was heard."""
        deadline = self.now() + timeout
        while self.now() < deadline:
            for t, got, _ in self.heard:
                if t >= since and got == lab:
                    return t
            self.pause_for(0.2)
        self.fail("%s was not heard within %.0f s" % (lab, timeout))

    def heard_run(self, first, last):
        """The labels heard from the last `first` (with what came before it other than
        `first`) through the `last` after it, in order: what the listener heard in between."""
        labs = [lab for _, lab, _ in self.heard]
        end = max(i for i, lab in enumerate(labs) if lab == last)
        start = max(i for i, lab in enumerate(labs[:end]) if lab == first and (i == 0 or labs[i - 1] != first))
        return labs[start:end + 1]

    def wait_notify(self, since_mark, timeout=20.0, **fields):
        """The first notify after record `since_mark` whose state has these fields."""
        def fits(r):
            st = r["frame"].get("state", {})
            return all(st.get(k) == v for k, v in fields.items())
        try:
            return self.ctl.wait_frame("notify", since=since_mark, timeout=timeout, pred=fits)["frame"]
        except TimeoutError:
            self.fail("no notify with %s" % fields)

    def do_load(self):
        entries = self.random_list()
        index = self.rng.randrange(len(entries))
        pos = 0 if self.rng.random() < 0.5 else self.rng.randrange(0, self.model.durations[entries[index]] - 800)
        refs = "uri" if self.rng.random() < 0.25 else "both"
        self._sync_ctl()
        t = self.now()
        if self._send("load %d entries %s index %d at %d ms%s" % (
                len(entries), entries[:12], index, pos, " (uri only)" if refs == "uri" else ""),
                self.ctl.load, entries, index=index, position_ms=pos, refs=refs,
                repeat=self.ctl.repeat_on, shuffle=self.ctl.shuffle_on):
            self.model.load(t, entries, index, pos)

    def do_play(self):
        t = self.now()
        if self._send("play", self.ctl.play):
            self.model.play(t)

    def do_pause(self):
        t = self.now()
        if self._send("pause", self.ctl.pause):
            self.model.pause(t)

    def do_play_twice(self):
        self.do_play()
        self.do_play()

    def do_pause_twice(self):
        self.do_pause()
        self.do_pause()

    def do_seek(self):
        key = self.model.current_key()
        if key is None:
            return self.do_load()
        dur = self.model.durations[key]
        pos = self.rng.choice([0, dur // 2, dur - 700, dur + 2000, self.rng.randrange(dur)])
        t = self.now()
        if self._send("seek %d ms (of %d)" % (pos, dur), self.ctl.seek, pos):
            self.model.seek(t, pos)

    def do_next(self):
        t = self.now()
        if self._send("next", self.ctl.next):
            self.model.next(t)

    def do_prev(self):
        t = self.now()
        if self._send("prev", self.ctl.prev):
            self.model.prev(t)

    def do_volume(self):
        v = self.rng.randint(13000, 65535)
        t = self.now()
        if self._send("volume %d" % v, self.ctl.volume, v):
            self.model.set_volume(t, v)
            self.volume_changed = t

    def do_repeat(self):
        on = self.rng.random() < 0.5
        self._sync_ctl()
        t = self.now()
        if self._send("repeat %s" % on, self.ctl.repeat, on):
            self.model.set_repeat(t, ALL if on else OFF)

    def do_shuffle(self):
        on = self.rng.random() < 0.5
        self._sync_ctl()
        key = self.model.current_key()
        if on and key is not None:
            rest = self.model.entries[:self.model.index] + self.model.entries[self.model.index + 1:]
            self.rng.shuffle(rest)
            order = [key] + rest
            t = self.now()
            if self._send("shuffle on, order %s" % order[:12], self.ctl.shuffle, True, order=order):
                self.model.set_shuffle(t, True, order)
        else:
            t = self.now()
            if self._send("shuffle %s" % on, self.ctl.shuffle, on):
                self.model.set_shuffle(t, on)

    def do_replace(self):
        key = self.model.current_key()
        if key is None:
            return self.do_load()
        entries = self.random_list()
        index = self.rng.randrange(len(entries))
        entries[index] = key
        self._sync_ctl()
        t = self.now()
        if self._send("replace %d entries %s index %d" % (len(entries), entries[:12], index),
                      self.ctl.replace, entries, index=index):
            self.model.replace(t, entries, index)

    def do_wait_end(self):
        """Waits until the playing track has ended by itself (and a little more)."""
        key = self.model.current_key()
        left = 3.0
        if key is not None and self.model.status == PLAYING:
            self.model.advance(self.now())
            left = (self.model.durations[key] - self.model.position(self.now())) / 1000.0 + 1.5
        self.note("wait %.1f s" % min(left, 9.0))
        self.pause_for(min(left, 9.0))

    # -- the hub -----------------------------------------------------------------------------
    def _hub(self, what, code):
        self.note("hub " + what)
        t = self.now()
        self.sim.hub.player_command(code)
        return t

    def _hub_ok(self):
        return bool(self.sim.hub.clients(registered=True))

    def do_hub_next(self):
        if self._hub_ok():
            self.model.next(self._hub("next", HUB_NEXT), from_hub=True)

    def do_hub_prev(self):
        if self._hub_ok() and self.model.current_key() is not None:
            self.model.prev(self._hub("prev", HUB_PREV))

    def do_hub_toggle(self):
        if self._hub_ok():
            self.model.toggle(self._hub("toggle", HUB_TOGGLE))

    def do_hub_repeat(self):
        if self._hub_ok():
            code, mode = self.rng.choice([(HUB_REPEAT_ONE, ONE), (HUB_REPEAT_ALL, ALL), (HUB_REPEAT_OFF, OFF)])
            self.model.set_repeat(self._hub("repeat %s" % mode, code), mode)

    def do_hub_shuffle(self):
        if self._hub_ok():
            self.model.set_shuffle(self._hub("shuffle toggle", HUB_SHUFFLE), not self.model.shuffle)

    def do_hub_query(self):
        if not self._hub_ok():
            return
        self.note("hub track query")
        info = self.sim.hub.track_info(timeout=10)
        self.check_record(info)

    # -- faults ------------------------------------------------------------------------------
    def _fault(self, kind):
        self.faults[kind] = self.faults.get(kind, 0) + 1
        self.note("fault " + kind)

    @contextlib.contextmanager
    def content_gone(self, key):
        """For the block: `key`'s content cannot be opened, in the simulator and the model."""
        self.sim.content_gone(key)
        self.model.failing.add(key)
        try:
            yield
        finally:
            self.sim.faults.clear("content_gone")
            self.model.failing.discard(key)

    def _delay_until_fired(self, knob, window, seconds):
        """Tracks may start `seconds` later from now until `window` seconds after the
        simulator's fault `knob` has fired: a request it holds back may come much later (the
        tracks in hand need none)."""
        entry = self.model.extra_lag(self.now(), float("inf"), seconds)
        self.pending_delays.append((knob, entry, window))

    def update_pending_delays(self):
        if not self.pending_delays:
            return
        armed = self.sim.faults.active()
        for item in list(self.pending_delays):
            knob, entry, window = item
            if knob not in armed:
                entry[0] = self.now() + window
                self.pending_delays.remove(item)

    def do_fault_cdn_drop(self):
        self._fault("cdn_drop_mid_body")
        self.sim.cdn_drop_mid_body(count=1, mid_track=True)

    def do_fault_ap_drop(self):
        self._fault("ap_drop")
        mark = self.ctl.frames.mark()
        self.sim.drop_ap_connection()
        self.wait_subscribed(mark)

    def do_fault_ap_drop_mid_track(self):
        self._fault("ap_drop_mid_track")
        self.sim.drop_ap_mid_track(count=1)

    def do_fault_late_metadata(self):
        self._fault("late_metadata")
        self._delay_until_fired("delay_mercury", 20, 2.5)
        self.sim.delay_mercury(2.0, "hm://metadata", count=1)

    def do_fault_late_key(self):
        self._fault("late_key")
        self._delay_until_fired("delay_key", 20, 2.5)
        self.sim.delay_key(2.0, count=1)

    def do_fault_missing_metadata(self):
        self._fault("missing_metadata")
        # The track asks again after its request timed out (5 s).
        self._delay_until_fired("withhold_mercury", 30, 7.0)
        self.sim.withhold_mercury("hm://metadata", count=1)

    def do_fault_missing_key(self):
        self._fault("missing_key")
        self._delay_until_fired("withhold_key", 30, 7.0)
        self.sim.withhold_key(count=1)

    def do_fault_content_gone(self):
        """One track of the catalogue cannot be had from now on (not the one playing): every
        entry of it is stepped over."""
        if self.model.failing:
            return
        choices = [k for k in self.keys if k != self.model.current_key()]
        key = self.rng.choice(choices)
        self._fault("content_gone")
        self.note("  (%s cannot be opened from now on)" % key)
        self.model.failing.add(key)
        self.sim.content_gone(key)

    def do_fault_token(self):
        self._fault("token_error")
        self.sim.token_error(count=1)

    def do_fault_hub_drop(self):
        self._fault("hub_drop")
        mark = self.sim.hub.registrations.mark()
        self.sim.hub.drop_clients()
        self.sim.hub.wait_registered(timeout=TIMEOUT, since=mark)

    def do_fault_hub_restart(self):
        self._fault("hub_restart")
        self.sim.hub.stop()
        self.pause_for(self.rng.uniform(0.3, 3.0))
        self.sim.hub = Hub(self.hub_path).start()
        self.sim.hub.wait_registered(timeout=TIMEOUT)
        self.note("hub back")

    def wait_subscribed(self, mark):
        """After the access point dropped the connection: the daemon logs in again, subscribes
        and says hello (the sound goes on meanwhile: checked as usual)."""
        deadline = self.now() + TIMEOUT
        while self.now() < deadline:
            self.check()
            if any(r.get("typ") == 1 for r in self.ctl.frames.items()[mark:]):
                if self.sim.ap.subscribed(self.ctl.username):
                    self.note("subscribed again")
                    return
            time.sleep(0.2)
        self.fail("the daemon did not log in and subscribe again after the access point dropped it")

    def wait_failing_given_up(self):
        """Keeps actions away from the time the device takes to give up entries that cannot
        be opened (the model steps over them at once; a command sent before the device has
        done so acts from the entry it is still trying)."""
        seg = self.model.segments[-1] if self.model.segments else None
        if seg is not None and getattr(seg, "stepped_over_failing", False):
            left = seg.t + seg.lag - self.now()
            if left > 0:
                self.pause_for(left)

    def sync_natural(self):
        """Keeps actions away from the moment a track ends by itself: until the device has
        announced the track that followed (or that it stopped at the end of the list), where it
        is cannot be told apart from the model's clock, so a command sent then could act on
        either track. Waits past a track end due in the next moments, then for the notify of the
        change, and moves the model's clock to the device's."""
        m = self.model
        for _ in range(3):
            now = self.now()
            m.advance(now)
            key = m.current_key()
            if key is not None and m.status == PLAYING:
                left = (m.durations[key] - m.position(now)) / 1000.0
                if left < self.end_guard:
                    self.pause_for(left + 0.05)
                    continue
            seg = m.segments[-1] if m.segments else None
            if seg is None or seg.cause != "natural" or now - seg.t > seg.lag + 0.5:
                return
            if m.index != seg.entry:
                # A shuffle or a replace has moved the list since the change (it was waited for
                # before that command): the device announces the new place now.
                return
            self.wait_natural_notify(seg)
            return

    def wait_natural_notify(self, seg):
        m = self.model
        deadline = self.now() + seg.lag + 6.0
        want_status = PLAYING if seg.sounding else PAUSED
        while self.now() < deadline:
            self.check()
            if seg not in m.segments:
                # The model went back to a track the device started late (anchor): the change
                # waited for is now the model's newest one.
                seg = m.segments[-1]
                if seg.cause != "natural":
                    return
                deadline = self.now() + seg.lag + 6.0
                want_status = PLAYING if seg.sounding else PAUSED
            rec = self.newest_notify()
            st = rec["frame"].get("state", {}) if rec else {}
            at = st.get("position_measured_at", 0)
            # measured_at is in the service's clock, which runs ahead of this machine's.
            t_measured = self.now() - (self.service_time() - at / 1000.0)
            if st.get("status") == want_status and self.notify_index(st) == seg.entry and \
                    t_measured >= seg.t - 2.0 and m.segments[-1] is seg:
                # Where the device is in the new track comes from what is heard (the first
                # change of second): the model's clock follows it from now on.
                if not seg.sounding:
                    return
                while self.now() < deadline:
                    if getattr(seg, "anchored", False):
                        return
                    # The model's clock runs on from where it expected the track to start: for a
                    # track the device started late, it may leave it before the first change of
                    # second is heard. While the device still announces that entry, the anchor
                    # is waited for (it brings the model back), so that no command is judged
                    # from the entry after it.
                    if m.segments[-1] is not seg:
                        rec = self.newest_notify()
                        if not rec or self.notify_index(rec["frame"].get("state", {})) != seg.entry:
                            return
                    self.pause_for(0.1)
                if m.segments[-1] is not seg:
                    # Announced, and the model has gone on: what is heard is judged as usual.
                    return
                break
            time.sleep(0.1)
        self.fail("the device did not announce entry %d (status %d) after the track before it ended" % (
            seg.entry, want_status))

    def notify_index(self, st):
        """The list index a notify's state names: its playing_track_index, or for a list sent
        as a window around the current entry, that index within the model's list (None when
        the window fits the model's list nowhere near the model's index)."""
        idx = st.get("playing_track_index")
        tracks = st.get("track", [])
        entries = self.model.entries
        if idx is None or len(tracks) == len(entries):
            return idx
        names = [self.by_gid.get(t.get("gid"), t.get("gid")) for t in tracks]
        # The window is looked for around the model's index, not only at it: the device may
        # still announce an entry the model's clock has left (a track it started late), and
        # that entry is the one the notify names. A random list of a few keys fits a window of
        # hundreds at its own place only.
        for d in sorted(range(-WINDOW_SEARCH, WINDOW_SEARCH + 1), key=abs):
            start = self.model.index + d - idx
            if start >= 0 and entries[start:start + len(names)] == names:
                return self.model.index + d
        return None

    # -- the checker -------------------------------------------------------------------------
    def fail(self, what):
        raise SessionFailure(self.report(what))

    def capture_ms_to_t(self, ms):
        """The monotonic time at which the listener heard capture position `ms`. The capture
        device writes paused and starved time as silence (after the fact), so the capture runs
        with the clock: its start is the earliest of (time - captured length) seen."""
        return self.cap_t0 + ms / 1000.0

    def check(self):
        self.checks += 1
        if not self.proc.running():
            self.fail("the daemon ended")
        if self.proc.find(testlib.SANITIZER_REPORT):
            self.fail("a sanitizer reported")
        self.sample_resources()
        self.update_pending_delays()
        now = self.now()
        self.model.advance(now)
        end = played_ms(self.capture)
        if end < self.cursor_ms:      # the device opened a new capture
            self.note("new capture (%d ms < %d ms)" % (end, self.cursor_ms))
            self.cursor_ms, self.anchors, self.cap_t0 = 0, [], None
        if end <= 0:
            return
        # A paused (or starved) device writes nothing: time in which the capture does not grow
        # is silence for the listener, checked as such.
        if self.anchors and end == self.anchors[-1][1]:
            grown_at = self.stalled_since or self.anchors[-1][0]
            self.stalled_since = grown_at
            x = max(grown_at + STALL_S, self.silent_until)
            while x + 0.1 <= now:
                self.check_window(x, 0.0, 0.0)
                x += 0.1
            self.silent_until = x
        else:
            self.stalled_since = None
        self.anchors.append((now, end))
        self.anchors = self.anchors[-400:]
        t0 = now - end / 1000.0
        self.cap_t0 = t0 if self.cap_t0 is None else min(self.cap_t0, t0)
        upto = end - 100
        if upto - self.cursor_ms < 300:
            return
        for start, hz, rms in tone_windows(self.capture, self.cursor_ms, upto):
            self.check_window(self.capture_ms_to_t(start + 50), hz, rms)
            self.cursor_ms = start + 100

    def label(self, hz):
        if hz == 0:
            return None
        if hz < 0:
            return "?"
        pos = position_of(hz)
        if pos is None:
            return "%d Hz" % hz
        return ("pos%d" % pos[0], pos[1])

    def anchor(self, t, lab, before):
        """Moves the model's clock for a track that followed another by itself to the device's:
        the first change from second s to s + 1 of that track heard at time t."""
        m = self.model
        if lab is None or lab == "?":
            return
        # The track may be one the model has already left: a late answer can hold a track back
        # longer than the one before it lasted, and the model's clock then moved on to the tracks
        # after it. The latest not yet anchored natural change to this track within its lag is
        # the one heard.
        # The command before those changes may have started its track late as well (a late
        # answer): its track is a candidate too when it starts from its beginning. When a track
        # is in the list twice, the entry the device announces tells which.
        candidates = []
        for s in reversed(m.segments):
            if not s.sounding or getattr(s, "anchored", False):
                break
            if s.cause != "natural" and s.pos != 0:
                break
            if s.key == lab[0] and s.t - 0.5 <= t <= s.t + s.lag + 1.0:
                candidates.append(s)
            if s.cause != "natural":
                break
        if not candidates:
            return
        rec = self.newest_notify()
        announced = self.notify_index(rec["frame"].get("state", {})) if rec else None
        # A change whose start has been heard takes the change of second after it: under repeat
        # the model's next round of the same track may already be a candidate when the device
        # runs ahead of the model's clock (a late start it has not been anchored to yet).
        seg = next((s for s in candidates if s.entry == announced and getattr(s, "seen_start", False)), None) or \
            next((s for s in candidates if s.entry == announced), candidates[0])
        if not getattr(seg, "seen_start", False):
            # The new track starts at its second 0, after silence, another track or a later
            # second of the same one.
            seg.seen_start = lab[1] == 0 and before != lab
            return
        if before is None or before == "?" or before[0] != seg.key or before[1] + 1 != lab[1]:
            return
        if seg is not m.segments[-1]:
            # The model goes back to this track: the ones after it start from its end.
            del m.segments[m.segments.index(seg) + 1:]
            m.index, m.status, m.pos, m.t0, m.at_end = seg.entry, PLAYING, seg.pos, seg.t, False
            self.note("  (the model waits for entry %d, heard %.1f s after the track before it ended)" % (
                seg.entry, t - seg.t))
        start = t - 0.1 - lab[1]
        shift = max(-0.5, min(start - seg.t, seg.lag))
        seg.t += shift
        m.t0 += shift
        seg.lag = m.lag = 1.0
        seg.anchored = True

    def check_window(self, t, hz, rms):
        lab = self.label(hz)
        self.anchor(t, lab, self.last_lab)
        if lab != "?":
            self.last_lab = lab
        self.heard.append((t, lab, rms))
        self.heard = self.heard[-600:]
        if lab == "?":
            return
        allowed = self.model.allowed(t)
        if lab in allowed:
            self.mismatch = []
            if lab is not None:
                self.check_level(t, rms)
            return
        self.mismatch.append((t, lab, allowed))
        if len(self.mismatch) >= MISMATCH_WINDOWS:
            t0, lab0, allowed0 = self.mismatch[0]
            self.fail("heard %s at %.2f s where the model allows %s" % (
                lab0, t0 - self.t_start, sorted(allowed0, key=str)))

    def check_level(self, t, rms):
        vt = getattr(self, "volume_changed", None)
        if vt is not None and t - vt < 2.0:
            return
        # Every track at the level it was made at, mono ones too (on a device the first stream
        # opened in stereo, both channels carry them whole).
        want = FULL_SCALE_RMS * (self.model.volume * 100 // 65535) / 100.0
        if abs(rms - want) > LEVEL_TOLERANCE * want:
            self.level_misses = getattr(self, "level_misses", 0) + 1
            if self.level_misses >= MISMATCH_WINDOWS:
                self.fail("level %.0f at %.2f s, the volume %d asks for %.0f" % (
                    rms, t - self.t_start, self.model.volume, want))
        else:
            self.level_misses = 0

    def settled(self, now):
        """True when no segment began in the last seconds and no track ends soon (the device's
        announced state may then be compared with the model's)."""
        m = self.model
        if any(now - s.t < s.lag + 1.5 for s in m.segments[-3:]):
            return False
        key = m.current_key()
        if key is not None and m.status == PLAYING:
            left = m.durations[key] - m.position(now)
            if left < 1500:
                return False
        return True

    def newest_notify(self):
        """The newest frame that tells the app the device's state: a notify, or the hello the
        device says after it logged in again (a notify due meanwhile went nowhere)."""
        found = [r for r in self.ctl.frames.items() if r.get("typ") in (1, 10)]
        return found[-1] if found else None

    def notifies(self, since_mark):
        """The notify frames the device sent after record `since_mark`: (the monotonic time the
        service received it, its state)."""
        offset = time.time() - time.monotonic()
        return [(r["received_at"] - offset, r["frame"].get("state", {}))
                for r in self.ctl.frames.items()[since_mark:] if r.get("typ") == 10]

    def check_notify(self):
        now = self.now()
        self.model.advance(now)
        if not self.settled(now) or self.model.current_key() is None:
            return
        rec = self.newest_notify()
        if rec is None:
            self.fail("no notify frame")
        st = rec["frame"].get("state", {})
        want = self.model.expected_notify()
        got = {k: st.get(k) for k in want}
        got["playing_track_index"] = self.notify_index(st)
        if got != want:
            self.fail("the newest notify says %s, the model %s" % (got, want))
        gids = [t.get("gid") for t in st.get("track", [])]
        entries = self.model.entries
        if len(gids) == len(entries):
            names = [self.by_gid.get(g, g) for g in gids]
            if names != entries:
                self.fail("the notify's track list %s is not the model's %s" % (names, entries))
        if self.model.status == PLAYING:
            ms = int(self.service_time() * 1000)
            pos = st.get("position_ms", 0) + (ms - st.get("position_measured_at", ms))
            want_pos = self.model.position(now)
            if abs(pos - want_pos) > POSITION_TOLERANCE_MS + 1000 * self.model.lag:
                self.fail("the notify's position %d ms, the model's %d ms" % (pos, want_pos))

    def check_record(self, info):
        now = self.now()
        self.model.advance(now)
        if not self.settled(now) or self.model.current_key() is None:
            return
        key = self.model.current_key()
        item = self.sim.catalogue.item(key)
        # While nothing plays, the record is cleared (the supervision loop mirrors the player
        # only while it plays).
        want = (item.name, item.duration_ms, 1) if self.model.status == PLAYING else ("", 0, 0)
        got = (info["name"], info["duration_ms"], info["status"])
        if got != want:
            self.fail("the hub's track record %s, the model's (name, duration, status) %s" % (
                {k: info.get(k) for k in ("name", "duration_ms", "status", "position_ms")}, want))

    def sample_resources(self):
        if len(self.samples) and self.checks % 10:
            return
        pid = self.proc.proc.pid
        try:
            with open("/proc/%d/status" % pid) as f:
                st = dict(line.split(":", 1) for line in f if ":" in line)
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return
        self.samples.append((int(st["VmRSS"].split()[0]), fds, int(st["Threads"])))

    def finish(self):
        """The checks of the whole session: the last notify, the resources."""
        self.pause_for(1.0)
        self.check_notify()
        if len(self.samples) >= 8:
            head = self.samples[:max(3, len(self.samples) // 4)]
            tail = self.samples[-3:]
            for i, (what, limit) in enumerate((("resident memory (kB)", RSS_GROWTH_KB), ("descriptors", FD_GROWTH),
                                                ("threads", THREAD_GROWTH))):
                if i == 0 and SANITIZED:
                    continue   # the sanitizer's quarantine holds freed memory; its leak check runs at exit
                base = sorted(x[i] for x in head)[len(head) // 2]
                top = min(x[i] for x in tail)
                if top - base > limit:
                    self.fail("%s grew from %d to %d over the session" % (what, base, top))

    # -- the report --------------------------------------------------------------------------
    def report(self, what):
        now = self.now()
        lines = ["SOAK FAILURE (seed %d): %s" % (self.seed, what),
                 "replay: scripts/soak --seed %d" % self.seed, "actions so far:"]
        lines += ["  %7.2f s  %s" % (t, a) for t, a in self.log]
        lines.append("model: %s" % json.dumps({"entries": self.model.entries[:30], "index": self.model.index,
                                               "status": self.model.status, "repeat": self.model.repeat,
                                               "shuffle": self.model.shuffle, "volume": self.model.volume}))
        lines.append("model timeline (last):")
        lines += ["  %7.2f s  %r" % (s.t - self.t_start, s) for s in self.model.segments[-8:]]
        lines.append("heard in the last 6 s (time, label, rms; expected):")
        for t, lab, rms in self.heard:
            if now - t <= 6.0:
                lines.append("  %7.2f s  %-14s %6.0f   %s" % (t - self.t_start, lab, rms,
                                                            sorted(self.model.allowed(t), key=str)))
        lines.append("announced in the last 6 s:")
        for rec in self.ctl.frames.items()[-12:]:
            st = rec.get("frame", {}).get("state", {})
            lines.append("  typ %s index %s status %s position %s repeat %s shuffle %s tracks %d" % (
                rec.get("typ"), st.get("playing_track_index"), st.get("status"), st.get("position_ms"),
                st.get("repeat"), st.get("shuffle"), len(st.get("track", []))))
        lines.append("resources (rss kB, fds, threads): first %s, last %s" % (
            self.samples[:1], self.samples[-1:]))
        lines.append("faults armed: %s" % self.faults)
        lines.append("capture kept: %s (spectrogram %s)" % (self.keep_capture(), self.spectrogram()))
        text = "\n".join(lines)
        # Beside the capture, so a failure of a long unattended run can be read later.
        with open(os.path.join(self.workdir, "failure-seed%d.txt" % self.seed), "w") as f:
            f.write(text + "\n")
        return text

    def keep_capture(self):
        if not os.path.exists(self.capture):
            return "(none)"
        kept = os.path.join(self.workdir, "failure-seed%d.wav" % self.seed)
        shutil.copyfile(self.capture, kept)
        return kept

    def spectrogram(self):
        """A spectrogram of the last 20 s of the capture (sox), or why there is none."""
        if not shutil.which("sox") or not os.path.exists(self.capture):
            return "(no sox or no capture)"
        out = os.path.join(self.workdir, "failure-seed%d.png" % self.seed)
        start = max(0.0, played_ms(self.capture) / 1000.0 - 20)
        res = subprocess.run(["sox", "--ignore-length", self.capture, "-n", "trim", "%.2f" % start,
                              "remix", "1", "spectrogram", "-o", out], capture_output=True, timeout=60)
        return out if res.returncode == 0 else "(sox: %s)" % res.stderr.decode(errors="replace").strip()

    def summary(self):
        return {"seed": self.seed, "actions": sum(self.counts.values()), "faults": sum(self.faults.values()),
                "by_action": self.counts, "by_fault": self.faults,
                "seconds": round(self.now() - self.t_start, 1) if self.t_start else 0,
                "resources_first_last": [self.samples[:1], self.samples[-1:]]}


def run_seed(seed, workdir, **kw):
    """One session; returns its summary, raises SessionFailure. The daemon must end with
    status 0 and without a sanitizer report."""
    s = Session(seed, workdir, **kw)
    failure = None
    try:
        s.start()
        s.run()
    except SessionFailure as e:
        failure = e
    finally:
        code = s.stop()
    if failure is not None:
        raise failure
    if code != 0:
        raise SessionFailure("seed %d: the daemon ended with status %s (log in %s)" % (seed, code, workdir))
    if s.proc.find(testlib.SANITIZER_REPORT):
        raise SessionFailure("seed %d: a sanitizer reported (log in %s)" % (seed, workdir))
    return s.summary()


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, help="replay this seed (once)")
    ap.add_argument("--minutes", type=float, default=10.0, help="run new seeds until this time is up")
    ap.add_argument("--session-seconds", type=float, default=90.0, help="length of each session")
    ap.add_argument("--workdir", default=None)
    ap.add_argument("--end-guard", type=float, default=END_GUARD_S,
                    help="seconds before a track's end in which no action is sent")
    ap.add_argument("--keep-going", action="store_true",
                    help="after a failure go on with new seeds (the failing ones are listed at the end)")
    args = ap.parse_args(argv)
    if not testlib.VELORA:
        print("VELORA_BIN is not set", file=sys.stderr)
        return 2
    why = testlib.enter_private_network()
    if why:
        print(why, file=sys.stderr)
        return 2
    base = args.workdir or os.path.join(os.environ.get("TMPDIR", "/tmp"), "velora-soak-%d" % os.getpid())
    seeds = [args.seed] if args.seed is not None else None
    deadline = time.monotonic() + args.minutes * 60
    totals = {"sessions": 0, "actions": 0, "faults": 0, "by_fault": {}, "by_action": {}}
    rng = random.Random()
    status = 0
    failed = []
    while True:
        if seeds is not None:
            if not seeds:
                break
            seed = seeds.pop()
        else:
            if time.monotonic() + 30 > deadline:
                break
            seed = rng.randrange(1, 10 ** 9)
        left = max(30.0, deadline - time.monotonic()) if args.seed is None else args.session_seconds
        workdir = os.path.join(base, "seed%d" % seed)
        print("soak: seed %d (%s)" % (seed, workdir), flush=True)
        try:
            summary = run_seed(seed, workdir, seconds=min(args.session_seconds, left), long_lists=True,
                               end_guard=args.end_guard)
        except SessionFailure as e:
            print(str(e), flush=True)
            status = 1
            failed.append(seed)
            if not args.keep_going:
                break
            continue
        totals["sessions"] += 1
        totals["actions"] += summary["actions"]
        totals["faults"] += summary["faults"]
        for k in ("by_fault", "by_action"):
            for name, n in summary[k].items():
                totals[k][name] = totals[k].get(name, 0) + n
        print("soak: seed %d passed: %s" % (seed, json.dumps(summary)), flush=True)
        shutil.rmtree(workdir, ignore_errors=True)
    print("soak: %d sessions passed, %d actions, %d faults tried%s" % (
        totals["sessions"], totals["actions"], totals["faults"],
        "" if not failed else " (stopped at a failure)" if not args.keep_going else ""))
    if failed:
        print("soak: failed seeds %s" % " ".join(str(f) for f in failed))
    print("soak: faults %s" % json.dumps(totals["by_fault"], sort_keys=True))
    print("soak: actions %s" % json.dumps(totals["by_action"], sort_keys=True))
    return status


if __name__ == "__main__":
    sys.exit(main())
