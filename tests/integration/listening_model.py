"""What a listener of the speaker should hear and what the controller app should be told, as
a model of the device's playback: the track list, the current entry, play or pause, the
position, the repeat and shuffle modes and the volume, and how each remote command, hub
command and the end of a track changes them.

The model keeps a timeline of segments (from a moment on, this entry at that position, heard
or silent), so a checker can ask what may be heard at any moment: `allowed(t)` widens the
answer by the device's reaction time, which grows a little with every track that follows
another by itself.

Rules (the device's documented behaviour):
- A load with tracks plays its entry `index` from the given position; an empty one changes
  nothing.
- Play and pause change only the status (and freeze the position); twice is as once.
- A seek moves the position of the current entry and keeps the status; a seek at or past the
  end ends the track there.
- Next from the controller: under repeat one the current entry starts again; otherwise the next
  entry; at the last entry the first one under repeat, else the current entry goes back to its
  start, paused. Every next that moves plays. The hub's next does nothing at the last entry.
- Previous (controller and hub): the entry before, from its start, playing; at the first entry
  that entry from its start.
- A track that ends: under repeat one it plays again; otherwise the next entry; after the last
  entry the first one under repeat all, else the device stops: paused, position 0, the last
  entry current.
- Repeat from the controller sets all or off; the hub also sets one. Shuffle from the
  controller brings a new order (the playing entry first, index 0) and the playing track goes
  on (after the end of the list the device holds that entry again, paused); turning it off,
  or the hub's shuffle, only changes the flag.
- A replace brings a new list and index; the track being played goes on (the driver always
  keeps the playing track at the new index). When no track is being played (the list had
  ended), the new current entry is loaded afresh and plays.
- An entry that cannot be opened is given up when the device loads it, and the entry after it
  becomes current: it plays if the device plays. A paused device loads its current entry when
  a shuffle or a replace comes and it holds no track for it; it stays paused.
- Volume: the level of what is heard follows it linearly.
"""

OFF, ALL, ONE = "off", "all", "one"
PLAYING, PAUSED, NONE = 1, 2, 0

# How late the device may be, in seconds, in following a command that opens a track (load,
# skip, a seek to another place), and in reaching the next track after one ended by itself;
# and how early it may be (the model's clock against the capture's).
ACTION_LAG_S = 2.5
NATURAL_LAG_S = 0.9
LEAD_S = 0.6
# How much later a track may start when the one before it cannot be opened.
FAIL_LAG_S = 4.0


class Segment:
    """From time t on: entry `entry` (index into the list, the track `key`) at position `pos`
    ms, heard when `sounding`; `lag` is how late the device may start it."""

    def __init__(self, t, entry, key, pos, sounding, lag, cause):
        self.t, self.entry, self.key, self.pos = t, entry, key, pos
        self.sounding, self.lag, self.cause = sounding, lag, cause

    def __repr__(self):
        return "Segment(t=%.2f %s entry=%s key=%s pos=%d lag=%.1f %s)" % (
            self.t, "heard" if self.sounding else "silent", self.entry, self.key, self.pos, self.lag, self.cause)


class ListeningModel:
    def __init__(self, durations, volume=20000, slow=1.0):
        """`slow` scales how late the device may be (a sanitizer build runs slower)."""
        self.durations = dict(durations)   # track key -> ms
        self.slow = slow
        self.entries = []
        self.index = -1
        self.status = NONE
        self.pos = 0            # ms at time t0
        self.t0 = 0.0
        self.repeat = OFF
        self.shuffle = False
        self.volume = volume
        self.segments = []
        self.lag = 0.0          # how late the device may be now (grows with natural changes)
        self.extra = []         # (until, seconds): a fault that makes the device later
        self.failing = set()    # track keys whose content cannot be opened
        # The list ended (or a next found no entry after the last one): the current entry was
        # set back to its start, paused, and is not being played.
        self.at_end = False

    # -- time --------------------------------------------------------------------------------
    def position(self, t):
        """The position (ms) of the current entry at time t (after advance(t))."""
        if self.status == PLAYING:
            return self.pos + int((t - self.t0) * 1000)
        return self.pos

    def current_key(self):
        return self.entries[self.index] if 0 <= self.index < len(self.entries) else None

    def extra_lag(self, now, until, seconds):
        """From `now` until `until`, tracks may start `seconds` later (late answers of the
        service); so may a track that began loading in the last seconds before `now`. Returns
        the entry ([until, seconds]): `until` may be moved later (once the fault has fired)."""
        entry = [until, seconds]
        self.extra.append(entry)
        for seg in self.segments:
            if now - seg.t <= seg.lag:
                seg.lag += seconds
        return entry

    def _segment(self, t, cause, lag, loads_paused=False):
        """`loads_paused`: the device loads the current entry afresh although it is paused."""
        self.at_end = False
        # An entry whose track cannot be opened is stepped over when the device loads it: the
        # one after it plays, or becomes current while paused (or the list ends there), later
        # by the time the device takes to give the track up.
        # When every entry fails in a row (under repeat), the device gives the list up on the
        # last one it tried, as at the end of a list without repeat. A list that ends that way
        # while the device played is ended as one that played to its end (a paused device does
        # not act on the end until it plays).
        stepped_over = False
        ends = self.status == PLAYING
        for n in range(len(self.entries)):
            key = self.current_key()
            if key not in self.failing or (self.status != PLAYING and not loads_paused):
                break
            stepped_over = True
            lag += FAIL_LAG_S
            self.pos = 0
            if n == len(self.entries) - 1 and self.repeat != OFF:
                self.status = PAUSED
                self.at_end = ends
                break
            if self.index + 1 < len(self.entries):
                self.index += 1
            elif self.repeat != OFF:
                self.index = 0
            else:
                self.status = PAUSED
                self.at_end = ends
                break
        key = self.current_key()
        lag *= self.slow
        self.lag = lag
        # Faults armed together can all fall on the same track (a missing metadata answer, then
        # a missing key answer): their delays add up.
        lag += sum(s for until, s in self.extra if t <= until)
        self.segments.append(Segment(t, self.index, key, self.pos,
                                     self.status == PLAYING and key is not None, lag, cause))
        # Until the device has given the entries up (it tries each a few times), it is on one
        # of them: a command sent meanwhile acts from there, which the model cannot tell.
        self.segments[-1].stepped_over_failing = stepped_over

    def advance(self, t):
        """Lets the current track play until time t: tracks that end follow each other by the
        rules above."""
        for _ in range(10000):
            key = self.current_key()
            if self.status != PLAYING or key is None:
                return
            end = self.t0 + (self.durations[key] - self.pos) / 1000.0
            if end > t:
                return
            self._track_ended(end)

    def _track_ended(self, t):
        self.t0, self.pos = t, 0
        if self.repeat == ONE:
            pass
        elif self.index + 1 < len(self.entries):
            self.index += 1
        elif self.repeat == ALL:
            self.index = 0
        else:
            self.status = PAUSED
        self._segment(t, "natural", min(self.lag / self.slow + NATURAL_LAG_S, 6.0))
        self.at_end = self.status == PAUSED

    # -- remote commands ---------------------------------------------------------------------
    def load(self, t, entries, index, pos):
        self.advance(t)
        if not entries:
            return
        self.entries, self.index = list(entries), index
        self.status, self.pos, self.t0 = PLAYING, pos, t
        self._segment(t, "load", ACTION_LAG_S)
        self.advance(t)

    def play(self, t):
        self.advance(t)
        if self.status == PLAYING:
            return
        if self.status == NONE and self.current_key() is None:
            self.status = PLAYING
            return
        self.status, self.t0 = PLAYING, t
        self._segment(t, "play", ACTION_LAG_S)
        self.advance(t)

    def pause(self, t):
        self.advance(t)
        if self.status != PLAYING:
            return
        self.pos = self.position(t)
        self.status, self.t0 = PAUSED, t
        self._segment(t, "pause", ACTION_LAG_S)

    def toggle(self, t):
        self.advance(t)
        if self.status == PLAYING:
            self.pause(t)
        else:
            self.play(t)

    def seek(self, t, pos):
        self.advance(t)
        if self.current_key() is None:
            return
        self.pos, self.t0 = min(pos, self.durations[self.current_key()]), t
        self._segment(t, "seek", ACTION_LAG_S)
        self.advance(t)

    def _start(self, t, cause, index, status=PLAYING):
        self.index, self.pos, self.t0, self.status = index, 0, t, status
        self._segment(t, cause, ACTION_LAG_S)

    def next(self, t, from_hub=False):
        """Returns whether the list moved (the controller app's next at the end without repeat
        does not move; the hub's next at the last entry does nothing at all)."""
        self.advance(t)
        if self.current_key() is None:
            return False
        last = self.index >= len(self.entries) - 1
        if from_hub and last:
            return False
        if self.repeat == ONE:
            self._start(t, "next", self.index)
        elif not last:
            self._start(t, "next", self.index + 1)
        elif self.repeat == ALL:
            self._start(t, "next", 0)
        else:
            self._start(t, "next", self.index, PAUSED)
            self.at_end = True
            return False
        return True

    def prev(self, t):
        self.advance(t)
        if self.current_key() is None:
            return
        self._start(t, "prev", max(0, self.index - 1))

    def set_repeat(self, t, mode):
        self.advance(t)
        self.repeat = mode

    def set_shuffle(self, t, on, entries=None):
        """The controller's shuffle on brings `entries` (the playing entry first) and index 0;
        off and the hub's toggle only change the flag."""
        self.advance(t)
        self.shuffle = on
        if on and entries is not None and self.current_key() is not None:
            self.entries, self.index = list(entries), 0
            # The device holds the current entry from now on, also after the end of the list:
            # a replace keeps it.
            self.at_end = False
            self._reload_paused_failing(t, "shuffle")

    def _reload_paused_failing(self, t, cause):
        """A shuffle or replace frame makes the device load the current entry afresh when it
        holds no track for it, and it holds none for an entry that cannot be opened: while
        paused, that entry is given up there and then, and the one after it becomes current,
        still paused."""
        if self.status != PLAYING and self.current_key() in self.failing:
            self._segment(t, cause, ACTION_LAG_S, loads_paused=True)

    def replace(self, t, entries, index):
        """A replace keeps the track being played; when none is (the list had ended), the
        device loads the new current entry afresh and plays it."""
        self.advance(t)
        self.entries, self.index = list(entries), index
        if self.at_end:
            self.status, self.pos, self.t0 = PLAYING, 0, t
            self._segment(t, "replace", ACTION_LAG_S)
        else:
            self._reload_paused_failing(t, "replace")

    def set_volume(self, t, v):
        self.advance(t)
        self.volume = v

    # -- what may be heard -------------------------------------------------------------------
    def _index_at(self, t):
        i = len(self.segments) - 1
        while i >= 0 and self.segments[i].t > t:
            i -= 1
        return i

    def state_at(self, t):
        """(segment, position ms) in force at time t per the timeline, or (None, 0)."""
        i = self._index_at(t)
        if i < 0:
            return None, 0
        seg = self.segments[i]
        return seg, seg.pos + (int((t - seg.t) * 1000) if seg.sounding else 0)

    def _heard(self, seg, t):
        """What segment `seg` sounds like at time t (going on past its end, as the device may
        while it reacts to what came next): (key, second) or None."""
        if seg is None or not seg.sounding:
            return None
        pos = seg.pos + int((t - seg.t) * 1000)
        if pos >= self.durations[seg.key]:
            return None
        return seg.key, max(0, pos) // 1000

    def allowed(self, t, step=0.1):
        """What may be heard at time t: a set of (track key, second) and None for silence. The
        model's state from t - lag to t + LEAD_S counts, lag being that of the segments in force
        then; while the device reacts to a segment's start (its lag), what came before it may
        go on, or there may be silence."""
        i = self._index_at(t)
        lag = max([s.lag for s in self.segments if t - 8.0 <= s.t <= t] +
                  [self.segments[i].lag if i >= 0 else 0.0])
        out = set()
        x = t - lag
        while x <= t + LEAD_S + 1e-9:
            j = self._index_at(x)
            if j < 0:
                out.add(None)
            else:
                seg = self.segments[j]
                out.add(self._heard(seg, x))
                k = j
                # Segments that began within their lag before t: the ones before them may
                # still sound at t.
                while k >= 1 and t - self.segments[k].t < self.segments[k].lag + 0.3:
                    out.add(self._heard(self.segments[k - 1], t))
                    out.add(None)
                    k -= 1
            x += step
        if any(t - s.lag - 0.3 <= s.t <= t + LEAD_S for s in self.segments):
            out.add(None)
        return out

    def expected_notify(self):
        """The fields of the device's announced state once it settled."""
        return {"playing_track_index": self.index, "status": self.status,
                "repeat": self.repeat != OFF, "shuffle": self.shuffle}
