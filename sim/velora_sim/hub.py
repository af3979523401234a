"""The simulated device-controller hub: a UNIX-socket server speaking the controller framing
(4-byte message length, then a frame of total length, payload length, group, command and
payload). It answers registrations, can send heartbeats and group-6 commands, and records
everything it receives."""

import os
import socket
import stat
import struct
import threading
import time

from .util import Faults, Recorder, accept_connections, log

DEFAULT_PATH = "/tmp/app_fw_uds"
MAX_MESSAGE = 8192
APP_GROUP = 6
PLAYER_COMMAND = 0xF7
TRACK_INFO_QUERY = 20
TRACK_INFO_MAGIC = bytes.fromhex("02052514")
STANDARD_ANSWER = bytes.fromhex("020623")
# Bytes before the code of a player command: not examined by the app, and not zero, so an app
# that reads the four bytes as one 32-bit code gets a number no command has.
COMMAND_PREFIX = b"\x5a\x01\x80"


def encode_frame(cmd1, cmd2, payload=b""):
    payload = bytes(payload)
    total = len(payload) + 6
    if total > 0xFFFF:
        raise ValueError("frame too large")
    frame = struct.pack(">HHBB", total, len(payload), cmd1, cmd2) + payload
    return struct.pack(">I", len(frame)) + frame


def decode_frame(frame):
    """Returns (cmd1, cmd2, payload); raises ValueError for an inconsistent frame."""
    if len(frame) < 6:
        raise ValueError("frame shorter than 6 bytes")
    total, plen, cmd1, cmd2 = struct.unpack(">HHBB", frame[:6])
    if total < 6 or plen > total - 6 or total > len(frame):
        raise ValueError("inconsistent frame lengths total=%d payload=%d size=%d"
                         % (total, plen, len(frame)))
    return cmd1, cmd2, frame[6:6 + plen]


def track_info_problems(p):
    """What is wrong with a track-information record (empty list: nothing)."""
    if len(p) < 40:
        return ["record of %d bytes, shorter than 40" % len(p)]
    problems = []
    if p[:4] != TRACK_INFO_MAGIC:
        problems.append("starts with %s, not 02052514" % p[:4].hex())
    for off, n in ((13, 1), (15, 1), (20, 4)):
        if any(p[off:off + n]):
            problems.append("reserved bytes at %d are %s" % (off, p[off:off + n].hex()))
    lens = struct.unpack(">IIII", p[24:40])
    if 40 + sum(lens) != len(p):
        problems.append("text lengths %r do not add up to the %d payload bytes" % (lens, len(p)))
    else:
        # Each text is whole UTF-8: a name cut to fit must not end in part of a character.
        off = 40
        for what, n in zip(("name", "artist", "album", "image_url"), lens):
            try:
                p[off:off + n].decode("utf-8")
            except UnicodeDecodeError as e:
                problems.append("%s is not UTF-8 (%s)" % (what, e.reason))
            off += n
    return problems


def parse_track_info(p):
    if len(p) < 40:
        raise ValueError("track information shorter than 40 bytes")
    pos, dur = struct.unpack(">II", p[4:12])
    lens = struct.unpack(">IIII", p[24:40])
    texts, off = [], 40
    for n in lens:
        texts.append(p[off:off + n].decode("utf-8", errors="replace"))
        off += n
    return {"magic": p[:4].hex(), "position_ms": pos, "duration_ms": dur, "status": p[12],
            "channels": p[14], "sample_rate": struct.unpack(">I", p[16:20])[0],
            "name": texts[0], "artist": texts[1], "album": texts[2], "image_url": texts[3],
            "length_ok": off == len(p), "problems": track_info_problems(p)}


class _Client:
    def __init__(self, hub, sock, cid):
        self.hub = hub
        self.sock = sock
        self.cid = cid
        self.app_id = None
        self.name = None
        # Guards the socket's writes and `writes` (frames written so far). Leaf lock.
        self.wlock = threading.Lock()
        self.writes = 0

    def send(self, cmd1, cmd2, payload=b""):
        """Writes one frame. With the hub's untidy_writes (the default) every third frame is
        split over three writes a little apart, and every third (another one) goes out in one
        write with a hub heartbeat after it: an app must read messages by their lengths, not
        by what one read returns."""
        data = encode_frame(cmd1, cmd2, payload)
        with self.wlock:
            self.writes += 1
            how = self.writes % 3 if self.hub.untidy_writes else 0
            if how == 1:
                for piece in (data[:3], data[3:9], data[9:]):
                    if piece:
                        self.sock.sendall(piece)
                        time.sleep(0.01)
            elif how == 2:
                self.sock.sendall(data + encode_frame(0, 1))
            else:
                self.sock.sendall(data)
        self.hub.sent.append({"client": self.cid, "cmd1": cmd1, "cmd2": cmd2,
                              "payload": bytes(payload).hex(),
                              "write": ("split", "with heartbeat", "whole")[how - 1 if how else 2]})

    def _read(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError
            buf += chunk
        return bytes(buf)

    def run(self):
        reason = "closed by peer"
        try:
            while True:
                n = struct.unpack(">I", self._read(4))[0]
                if n > MAX_MESSAGE:
                    reason = "message of %d bytes exceeds %d" % (n, MAX_MESSAGE)
                    self.hub.errors.append({"client": self.cid, "error": reason})
                    break
                frame = self._read(n)
                try:
                    cmd1, cmd2, payload = decode_frame(frame)
                except ValueError as e:
                    self.hub.errors.append({"client": self.cid, "error": str(e),
                                            "frame": frame.hex()})
                    continue
                total = struct.unpack(">H", frame[:2])[0]
                if total != n:
                    # The message length and the frame's own total length must agree.
                    self.hub.malformed.append({
                        "client": self.cid, "what": "frame", "frame": frame.hex(),
                        "problems": ["message length %d, frame total length %d" % (n, total)]})
                    continue
                self.hub._received(self, cmd1, cmd2, payload, n)
        except (EOFError, OSError):
            pass
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            self.hub.connections.append({"client": self.cid, "event": "closed",
                                         "reason": reason})
            self.hub._forget(self)


class Hub:
    def __init__(self, path=DEFAULT_PATH, heartbeat_interval=None, accept_registration=True,
                 untidy_writes=True):
        self.path = path
        # Frames split over several writes and frames sharing a write with a heartbeat.
        self.untidy_writes = untidy_writes
        self.heartbeat_interval = heartbeat_interval
        self.accept_registration = accept_registration
        self.faults = Faults("hub.faults")
        # Frames of the app that break the framing rules, answers with wrong content.
        self.malformed = Recorder("hub.malformed")
        self.received = Recorder("hub.received")
        self.sent = Recorder("hub.sent")
        self.registrations = Recorder("hub.registrations")
        self.connections = Recorder("hub.connections")
        self.errors = Recorder("hub.errors")
        self._clients = {}
        self._lock = threading.Lock()
        self._next = 0
        self._running = threading.Event()
        self._sock = None
        self._threads = []
        self._inode = None

    def start(self):
        if os.path.lexists(self.path):
            st = os.lstat(self.path)
            if not stat.S_ISSOCK(st.st_mode):
                raise RuntimeError("%s exists and is not a socket" % self.path)
            probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                probe.connect(self.path)
                raise RuntimeError("another hub is listening on %s" % self.path)
            except (ConnectionRefusedError, FileNotFoundError):
                os.unlink(self.path)   # stale socket file of an ended hub
            finally:
                probe.close()
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.bind(self.path)
        self._inode = os.lstat(self.path).st_ino
        self._sock.listen(8)
        self._sock.settimeout(0.2)
        self._running.set()
        for target, name in ((self._accept_loop, "hub-accept"), (self._heartbeat_loop, "hub-hb")):
            t = threading.Thread(target=target, name=name, daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def _accept_loop(self):
        accept_connections(self._sock, self._running, self._on_connection)

    def _on_connection(self, conn, addr):
        with self._lock:
            if len(self._clients) >= 16:
                conn.close()
                return
            self._next += 1
            client = _Client(self, conn, self._next)
            self._clients[client.cid] = client
        self.connections.append({"client": client.cid, "event": "connected"})
        threading.Thread(target=client.run, name="hub-client-%d" % client.cid,
                         daemon=True).start()

    def _heartbeat_loop(self):
        while self._running.is_set():
            interval = self.heartbeat_interval
            if self._stop_wait(interval or 0.2):
                break
            if not interval:
                continue
            for c in self.clients(registered=True):
                try:
                    c.send(0, 1)
                except OSError:
                    pass

    def _stop_wait(self, seconds):
        """Sleeps up to `seconds`; True when the hub is stopping."""
        deadline = time.monotonic() + seconds
        while self._running.is_set():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            time.sleep(min(left, 0.1))
        return True

    def _forget(self, client):
        with self._lock:
            self._clients.pop(client.cid, None)

    def drop_clients(self):
        """Closes every app connection now; returns how many."""
        cs = self.clients()
        for c in cs:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.connections.append({"client": c.cid, "event": "dropped"})
        return len(cs)

    def send_length_mismatch(self, cmd1, cmd2, payload=b"", extra=4, client=None):
        """Writes a frame whose message length disagrees with the frame's own total length:
        extra > 0 puts `extra` more bytes after the frame than its total length counts,
        extra < 0 announces a total length -extra bytes longer than the message. An app must
        refuse either."""
        payload = bytes(payload)
        total = len(payload) + 6
        if extra >= 0:
            frame = struct.pack(">HHBB", total, len(payload), cmd1, cmd2) + payload + bytes(extra)
        else:
            frame = struct.pack(">HHBB", total - extra, len(payload), cmd1, cmd2) + payload
        self.faults.fired.append({"fault": "length_mismatch", "arg": extra})
        self.send_raw(struct.pack(">I", len(frame)) + frame, client)

    def send_raw(self, data, client=None):
        """Writes raw bytes to an app (default: the last connected one, registered or not),
        for malformed frames."""
        target = client
        if target is None:
            cs = self.clients()
            if not cs:
                raise RuntimeError("no app connected to the hub")
            target = cs[-1]
        with target.wlock:
            target.sock.sendall(bytes(data))
        self.sent.append({"client": target.cid, "raw": bytes(data).hex()})

    def clients(self, registered=False):
        with self._lock:
            cs = list(self._clients.values())
        return [c for c in cs if c.app_id is not None] if registered else cs

    def _received(self, client, cmd1, cmd2, payload, n):
        rec = {"client": client.cid, "cmd1": cmd1, "cmd2": cmd2, "payload": payload.hex(),
               "length": n}
        self.received.append(rec)
        if cmd1 == 0 and cmd2 == 2:
            app_id = payload[0] if payload else None
            name = payload[1:].decode("utf-8", errors="replace")
            rejected = (not self.accept_registration) or \
                self.faults.take("reject_registration", client=client.cid)[0]
            if self.faults.take("no_registration_answer", client=client.cid)[0]:
                self.registrations.append({"client": client.cid, "app_id": app_id,
                                           "name": name, "accepted": False, "answer": "none"})
                return
            fired, delay = self.faults.take("late_registration", client=client.cid)

            def answer():
                # The answer goes out before the app counts as registered, so no heartbeat
                # or command reaches it first.
                try:
                    client.send(0, 3, b"\x01" if rejected else b"\x00")
                except OSError:
                    return
                if not rejected:
                    client.app_id, client.name = app_id, name
                rec = {"client": client.cid, "app_id": app_id, "name": name,
                       "accepted": not rejected}
                if fired:
                    rec["answer"] = "late"
                self.registrations.append(rec)
                log.info("hub: registration of %r (app id %s) %s", name, app_id,
                         "rejected" if rejected else "accepted")
            if fired:
                t = threading.Timer(delay, answer)
                t.daemon = True
                t.start()
            else:
                answer()

    # -- commands to the app ----------------------------------------------------------------
    def _target(self, client):
        if client is not None:
            return client
        cs = self.clients(registered=True)
        if not cs:
            raise RuntimeError("no registered app on the hub")
        return cs[-1]

    def send(self, cmd1, cmd2, payload=b"", client=None):
        self._target(client).send(cmd1, cmd2, payload)

    def wait_registered(self, timeout=10.0, app_id=None, since=0):
        """Waits for an accepted registration (recorded once its answer was sent and the app
        counts as registered) at or after record position `since`."""
        match = {"accepted": True}
        if app_id is not None:
            match["app_id"] = app_id
        return self.registrations.wait(timeout=timeout, since=since, **match)

    def request(self, cmd1, cmd2, payload=b"", timeout=10.0, client=None):
        """Sends a frame and waits for the app's next frame with the same group and command;
        returns its payload as bytes."""
        target = self._target(client)
        mark = self.received.mark()
        target.send(cmd1, cmd2, payload)
        rec = self.received.wait(timeout=timeout, since=mark, client=target.cid, cmd1=cmd1,
                                 cmd2=cmd2)
        return bytes.fromhex(rec["payload"])

    def heartbeat(self, timeout=10.0, client=None):
        """Sends the controller's heartbeat and returns the app's answer, which is (0, 1)
        carrying 02 06 23; the app's own empty heartbeats do not count as the answer."""
        target = self._target(client)
        mark = self.received.mark()
        target.send(0, 1, b"")
        rec = self.received.wait(timeout=timeout, since=mark, client=target.cid, cmd1=0, cmd2=1,
                                 payload=STANDARD_ANSWER.hex())
        return bytes.fromhex(rec["payload"])

    def late_registration(self, seconds, count=1):
        """The next `count` registrations are answered `seconds` late."""
        self.faults.set("late_registration", count, float(seconds))

    def no_registration_answer(self, count=1):
        """The next `count` registrations are never answered."""
        self.faults.set("no_registration_answer", count)

    def version_query(self, timeout=10.0):
        return self.request(APP_GROUP, 1, b"", timeout)

    def init(self, device_id="sim-device", user="simuser", third=b"", timeout=10.0):
        d = device_id.encode() if isinstance(device_id, str) else bytes(device_id)
        u = user.encode() if isinstance(user, str) else bytes(user)
        t = third.encode() if isinstance(third, str) else bytes(third)
        payload = struct.pack(">HHH", len(d), len(u), len(t)) + d + u + t
        return self.request(APP_GROUP, 0, payload, timeout)

    def player_command(self, code, prefix=COMMAND_PREFIX):
        """Sends a player command (not answered by the app, except the track query)."""
        self.send(APP_GROUP, PLAYER_COMMAND, bytes(prefix) + bytes([code]))

    def track_info(self, timeout=10.0):
        payload = self.request(APP_GROUP, PLAYER_COMMAND, COMMAND_PREFIX + bytes([TRACK_INFO_QUERY]),
                               timeout)
        if len(payload) < 40:
            self.malformed.append({"what": "track_info", "payload": payload.hex(),
                                   "problems": track_info_problems(payload)})
        info = parse_track_info(payload)
        info["raw"] = payload.hex()
        if info["problems"]:
            self.malformed.append({"what": "track_info", "problems": info["problems"],
                                   "payload": payload.hex()})
        return info

    def stop(self):
        self._running.clear()
        if self._sock is not None:
            try:
                self._sock.close()
            except OSError:
                pass
        for c in self.clients():
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        for t in self._threads:
            t.join(5)
        try:
            if os.lstat(self.path).st_ino == self._inode:
                os.unlink(self.path)
        except OSError:
            pass
