"""Small helpers shared by the simulator's parts: a thread-safe record list that tests can
wait on, the accept loop of its servers, and the simulator's logger."""

import logging
import socket
import threading
import time

log = logging.getLogger("velora_sim")


def matches(item, match):
    """True when every key of `match` is in `item` (a dict) with an equal value. A value of
    `match` that is a dict is matched the same way against the nested dict."""
    for k, want in match.items():
        if not isinstance(item, dict) or k not in item:
            return False
        have = item[k]
        if isinstance(want, dict):
            if not matches(have, want):
                return False
        elif have != want:
            return False
    return True


def accept_connections(sock, running, on_connection):
    """Accepts connections on a listening socket (with a short timeout set, so `running` is
    looked at regularly) and hands each to on_connection(conn, addr), until `running` is
    cleared or the socket is closed."""
    while running.is_set():
        try:
            conn, addr = sock.accept()
        except socket.timeout:
            continue
        except OSError:
            break
        on_connection(conn, addr)


class Recorder:
    """An append-only list of records (dicts) with waiting. Bounded: at most `limit` records
    are kept, the oldest are dropped first."""

    def __init__(self, name, limit=100000):
        self.name = name
        self._limit = limit
        self._items = []
        self._dropped = 0
        self._cond = threading.Condition()

    def append(self, item):
        with self._cond:
            self._items.append(item)
            if len(self._items) > self._limit:
                del self._items[0]
                self._dropped += 1
            self._cond.notify_all()
        return item

    def items(self, **match):
        with self._cond:
            return [i for i in self._items if matches(i, match)]

    def count(self, **match):
        return len(self.items(**match))

    def last(self, **match):
        found = self.items(**match)
        return found[-1] if found else None

    def clear(self):
        with self._cond:
            self._items.clear()

    def mark(self):
        """A position to pass as `since` to wait(): only records added after it count."""
        with self._cond:
            return self._dropped + len(self._items)

    def wait(self, pred=None, timeout=10.0, since=0, count=1, **match):
        """Waits until `count` records added at or after position `since` satisfy `match` (and
        `pred`, a callable, in-process only); returns the last of them. Raises TimeoutError."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                start = max(0, since - self._dropped)
                found = [i for i in self._items[start:]
                         if matches(i, match) and (pred is None or pred(i))]
                if len(found) >= count:
                    return found[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("%s: no record matching %r after %.1f s (have %d records)"
                                       % (self.name, match, timeout, len(self._items)))
                self._cond.wait(min(left, 1.0))

    def __len__(self):
        with self._cond:
            return len(self._items)


class Faults:
    """Fault knobs: each is a name with a remaining count (None: until cleared) and an optional
    argument. The part that acts on a fault calls take(); tests call set()/clear()."""

    def __init__(self, name="faults"):
        self._lock = threading.Lock()
        self._armed = {}
        # One record per use of a fault: {"fault", "arg"} plus what the acting part adds.
        self.fired = Recorder(name + ".fired")

    def set(self, name, count=1, arg=None):
        with self._lock:
            self._armed[name] = [count, arg]

    def clear(self, name=None):
        with self._lock:
            if name is None:
                self._armed.clear()
            else:
                self._armed.pop(name, None)

    def active(self):
        with self._lock:
            return {k: {"count": v[0], "arg": v[1]} for k, v in self._armed.items()}

    def take(self, name, accept=None, **details):
        """Consumes one use of fault `name` if armed (and accept(arg) agrees); returns
        (True, arg) when it fired, (False, None) otherwise. A use is recorded in `fired` with
        `details`."""
        fired, arg = self._take(name, accept)
        if fired:
            rec = {"fault": name, "arg": arg}
            rec.update(details)
            self.fired.append(rec)
        return fired, arg

    def _take(self, name, accept):
        with self._lock:
            entry = self._armed.get(name)
            if entry is None:
                return False, None
            count, arg = entry
            if accept is not None and not accept(arg):
                return False, None
            if count is not None:
                count -= 1
                if count <= 0:
                    del self._armed[name]
                else:
                    entry[0] = count
            return True, arg
