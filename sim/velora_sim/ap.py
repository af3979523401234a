"""The simulated access point: plain handshake (Diffie-Hellman, HMAC key derivation over both
whole packets), Shannon-encrypted packets with a counter nonce per direction, login, country
code, pings, Mercury (metadata GET, remote-channel SUB/SEND/UNSUB with events pushed to the
other subscribers) and audio keys. Every packet is recorded for the tests."""

import os
import re
import socket
import struct
import threading
import time

from .crypto import DHKeyPair, handshake_keys
from .protos import (HELLO_RULES, LOGIN_RULES, RESPONSE_RULES, check_raw, fill_required,
                     to_dict)
from .shannon import Shannon
from .util import Recorder, accept_connections, log

# The service's clock runs minutes ahead of the machine's, and its pings carry more than the
# 4-byte time: a device that mixes its own clock with the service's, or that rebuilds a pong
# from the time instead of echoing the payload, is caught by every test.
CLOCK_OFFSET = 437.0
PING_EXTRA_BYTES = 6
# The account's authentication type is not 1 and its credential bytes need two-byte lengths;
# reusable credentials are long too and keep the login's authentication type.
AUTH_TYPE = 3
AUTH_DATA_SIZE = 300
REUSABLE_SIZE = 230

CMD_PING = 0x04
CMD_AUDIO_KEY_REQUEST = 0x0C
CMD_AUDIO_KEY = 0x0D
CMD_AUDIO_KEY_ERROR = 0x0E
CMD_COUNTRY = 0x1B
CMD_PONG = 0x49
CMD_PRODUCT_INFO = 0x50
CMD_LOGIN = 0xAB
CMD_WELCOME = 0xAC
CMD_DECLINED = 0xAD
CMD_MERCURY_REQ = 0xB2
CMD_MERCURY_SUB = 0xB3
CMD_MERCURY_UNSUB = 0xB4
CMD_MERCURY_EVENT = 0xB5

MAX_PLAIN_PACKET = 65536
METADATA_URI = re.compile(r"^hm://metadata/3/(track|episode)/([0-9a-f]+)$")
# The user's remote channel, exactly: no longer or shorter URI is a channel.
REMOTE_URI = re.compile(r"^hm://remote/user/([^/]+)/$")
# Method text each request command must carry.
METHODS = {CMD_MERCURY_REQ: ("GET", "SEND"), CMD_MERCURY_SUB: ("SUB",),
           CMD_MERCURY_UNSUB: ("UNSUB",)}
# Error code of a declined login (bad credentials), field 10 of the decline message.
LOGIN_BAD_CREDENTIALS = 12


class SessionClosed(Exception):
    pass


def _varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


# Payload bytes of one pushed event packet at most (a packet's length field has 16 bits).
PUSH_PACKET_BYTES = 60000


def mercury_payload(seq, flags, parts, seq_len=8):
    out = struct.pack(">H", seq_len) + seq.to_bytes(seq_len, "big") + bytes([flags])
    out += struct.pack(">H", len(parts))
    for p in parts:
        out += struct.pack(">H", len(p)) + bytes(p)
    return out


def parse_mercury(payload):
    """Returns (seq, seq_len, flags, parts); raises ValueError when malformed."""
    if len(payload) < 2:
        raise ValueError("short mercury payload")
    seq_len = struct.unpack(">H", payload[:2])[0]
    pos = 2
    if seq_len not in (2, 4, 8) or len(payload) < pos + seq_len + 3:
        raise ValueError("bad sequence length %d" % seq_len)
    seq = int.from_bytes(payload[pos:pos + seq_len], "big")
    pos += seq_len
    flags = payload[pos]
    count = struct.unpack(">H", payload[pos + 1:pos + 3])[0]
    pos += 3
    parts = []
    for _ in range(count):
        if pos + 2 > len(payload):
            raise ValueError("truncated part header")
        n = struct.unpack(">H", payload[pos:pos + 2])[0]
        if pos + 2 + n > len(payload):
            raise ValueError("truncated part")
        parts.append(payload[pos + 2:pos + 2 + n])
        pos += 2 + n
    return seq, seq_len, flags, parts


class ApSession:
    def __init__(self, ap, sock, addr, sid):
        self.ap = ap
        self.sock = sock
        self.addr = addr
        self.sid = sid
        self.username = None
        self.state = "handshake"
        self.subscriptions = set()
        self._wlock = threading.Lock()
        self._send = None
        self._recv = None
        self._send_n = 0
        self._recv_n = 0
        self._closed = threading.Event()
        self._pong = threading.Event()
        self._last_ping = None

    # -- raw io --------------------------------------------------------------------------------
    def _read(self, n):
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(n - len(buf))
            except OSError as e:
                raise SessionClosed("read failed: %s" % e) from None
            if not chunk:
                raise SessionClosed("peer closed the connection")
            buf += chunk
        return bytes(buf)

    def _write(self, data):
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise SessionClosed("write failed: %s" % e) from None

    def _trickle(self, data, interval):
        """Writes data one byte every `interval` seconds until it is all out or the connection
        ends (the client gave up, or the simulator stops)."""
        for i in range(len(data)):
            self._write(data[i:i + 1])
            if self._closed.wait(interval):
                return

    # -- encrypted packets -------------------------------------------------------------------
    def send(self, cmd, payload=b""):
        if len(payload) > 0xFFFF:
            raise ValueError("payload too large for one packet")
        with self._wlock:
            if self._closed.is_set():
                raise SessionClosed("session closed")
            plain = bytes([cmd]) + struct.pack(">H", len(payload)) + bytes(payload)
            data = self._send.encrypt(plain)
            mac = self._send.finish(4)
            self._send_n += 1
            self._send.nonce_counter(self._send_n)
            fired, _ = self.ap.faults.take("corrupt_mac",
                                           accept=lambda arg: arg is None or arg == cmd)
            if fired:
                mac = bytes([mac[0] ^ 0xFF]) + mac[1:]
            self.ap.sent.append({"session": self.sid, "cmd": cmd, "len": len(payload),
                                 "corrupted_mac": fired})
            self._write(data + mac)

    def recv(self):
        header = self._recv.decrypt(self._read(3))
        cmd = header[0]
        n = struct.unpack(">H", header[1:3])[0]
        payload = self._recv.decrypt(self._read(n)) if n else b""
        mac = self._read(4)
        want = self._recv.finish(4)
        if mac != want:
            raise SessionClosed("MAC of client packet %d does not match" % self._recv_n)
        self._recv_n += 1
        self._recv.nonce_counter(self._recv_n)
        return cmd, payload

    def close(self, reason="closed by the simulator"):
        if self._closed.is_set():
            return
        self._closed.set()
        self._pong.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.ap.events.append({"session": self.sid, "event": "closing", "reason": reason})

    @property
    def closed(self):
        return self._closed.is_set()

    # -- life --------------------------------------------------------------------------------
    def run(self):
        reason = "ended"
        try:
            self._handshake()
            self.state = "login"
            if not self._login():
                reason = "login declined"
                return
            self.state = "logged_in"
            self.ap.events.append({"session": self.sid, "event": "logged_in",
                                   "username": self.username})
            self._after_login()
            while not self._closed.is_set():
                cmd, payload = self.recv()
                self._dispatch(cmd, payload)
        except SessionClosed as e:
            reason = str(e)
        except Exception as e:  # malformed input must end the session, not the simulator
            log.error("ap session %d: %s: %s", self.sid, type(e).__name__, e)
            log.debug("ap session %d failed", self.sid, exc_info=True)
            reason = "error: %s: %s" % (type(e).__name__, e)
        finally:
            self.state = "closed"
            self._closed.set()
            self._pong.set()
            try:
                self.sock.close()
            except OSError:
                pass
            self.ap.events.append({"session": self.sid, "event": "closed", "reason": reason})
            log.info("ap session %d closed: %s", self.sid, reason)
            self.ap._forget(self)

    def _handshake(self):
        schemas = self.ap.schemas
        head = self._read(6)
        if head[:2] != b"\x00\x04":
            raise SessionClosed("hello packet without the 00 04 prefix")
        total = struct.unpack(">I", head[2:6])[0]
        if total < 6 or total > MAX_PLAIN_PACKET:
            raise SessionClosed("hello packet length %d out of range" % total)
        hello_packet = head + self._read(total - 6)
        problems = check_raw(hello_packet[6:], HELLO_RULES)
        if problems:
            self._malformed("hello", problems, hello_packet[6:])
            raise SessionClosed("hello refused: %s" % "; ".join(problems))
        hello = schemas.ClientHello()
        hello.ParseFromString(hello_packet[6:])
        client_key = hello.login_hello.diffie_hellman.public_key
        self.ap.hellos.append({"session": self.sid, "hello": to_dict(hello),
                               "packet": hello_packet.hex()})
        if len(client_key) != 96:
            raise SessionClosed("client public key of %d bytes" % len(client_key))

        keys = DHKeyPair()
        answer = schemas.APResponseMessage()
        answer.challenge.login_challenge.diffie_hellman.server_public_key = keys.public_bytes
        fill_required(answer)
        body = answer.SerializeToString()
        answer_packet = struct.pack(">I", len(body) + 4) + body
        fired, interval = self.ap.faults.take("trickle_ap_hello")
        if fired:
            self._trickle(answer_packet, interval)
            raise SessionClosed("handshake answer trickled")
        self._write(answer_packet)

        head = self._read(4)
        total = struct.unpack(">I", head)[0]
        if total < 4 or total > MAX_PLAIN_PACKET:
            raise SessionClosed("response packet length %d out of range" % total)
        body = self._read(total - 4)
        problems = check_raw(body, RESPONSE_RULES)
        if problems:
            self._malformed("client_response", problems, body)
            raise SessionClosed("challenge answer refused: %s" % "; ".join(problems))
        reply = schemas.ClientResponsePlaintext()
        reply.ParseFromString(body)
        challenge, client_send, client_recv = handshake_keys(keys.shared(client_key),
                                                             hello_packet, answer_packet)
        got = reply.login_response.diffie_hellman.hmac
        ok = got == challenge
        self.ap.handshakes.append({"session": self.sid, "ok": ok, "hmac": got.hex()})
        if not ok:
            raise SessionClosed("challenge answer does not match")
        self._recv = Shannon(client_send)
        self._send = Shannon(client_recv)
        self._recv.nonce_counter(0)
        self._send.nonce_counter(0)

    def _login(self):
        schemas = self.ap.schemas
        cmd, payload = self.recv()
        if cmd != CMD_LOGIN:
            self.ap.refused.append({"session": self.sid, "what": "login",
                                    "reason": "first packet 0x%02x is not a login" % cmd})
            raise SessionClosed("first packet 0x%02x is not a login" % cmd)
        problems = check_raw(payload, LOGIN_RULES)
        req = schemas.ClientResponseEncrypted()
        req.ParseFromString(payload)
        cred = req.credentials
        rec = {"session": self.sid, "raw": payload.hex(), "problems": problems,
               "username": cred.username, "auth_type": cred.auth_type,
               "auth_data": cred.auth_data.hex(), "device_id": req.system_info.device_id,
               "system_information": req.system_info.system_information,
               "cpu_family": req.system_info.cpu_family, "os": req.system_info.os,
               "version_string": req.version_string if req.HasField("version_string") else None}
        fired, interval = self.ap.faults.take("trickle_login_answer", session=self.sid)
        if fired:
            self.ap.logins.append(dict(rec, result="trickled"))
            with self._wlock:
                data = self._send.encrypt(bytes([CMD_WELCOME]) + b"\xff\xff" + bytes(0xFFFF))
            self._trickle(data, interval)
            raise SessionClosed("login answer trickled")
        if problems:
            self._malformed("login", problems, payload)
        fired, _ = self.ap.faults.take("decline_login", session=self.sid)
        accepted = not fired and not problems and self.ap.check_credentials(
            cred.username, cred.auth_type, cred.auth_data)
        if not accepted:
            rec["result"] = "declined"
            self.ap.logins.append(rec)
            self.send(CMD_DECLINED, b"\x50" + _varint(LOGIN_BAD_CREDENTIALS))
            return False
        fired, other = self.ap.faults.take("login_answer", session=self.sid)
        if fired:
            # The login is answered by a packet of another command (country code by default).
            rec["result"] = "answered with 0x%02x" % other
            self.ap.logins.append(rec)
            self.send(other, self.ap.country.encode() if other == CMD_COUNTRY else b"\x00")
            return False
        self.username = cred.username
        reusable = self.ap.issue_reusable(cred.username, cred.auth_type)
        welcome = schemas.APWelcome()
        welcome.username = cred.username
        welcome.ignored_20 = 1
        welcome.ignored_25 = 1
        welcome.ignored_30 = 1
        welcome.reusable_credentials = reusable
        welcome.account_info.spotify.SetInParent()
        fill_required(welcome)
        fired, shape = self.ap.faults.take("welcome_shape", session=self.sid)
        if fired and shape == "oversize_optional":
            welcome.ignored_50 = bytes(200)          # more than a strict decoder's 128 bytes
        elif fired and shape == "missing_required":
            welcome.ClearField("ignored_30")         # a required field left out
        elif fired:
            raise ValueError("unknown welcome shape %r" % shape)
        rec["result"] = "accepted"
        rec["reusable_credentials"] = reusable.hex()
        self.ap.logins.append(rec)
        self.state = "logged_in"     # before the welcome: the client may act on it at once
        self.send(CMD_WELCOME, welcome.SerializePartialToString())
        return True

    def _malformed(self, what, problems, raw):
        self.ap.malformed.append({"session": self.sid, "what": what, "problems": problems,
                                  "raw": bytes(raw).hex()})
        log.warning("ap session %d: malformed %s: %s", self.sid, what, "; ".join(problems))

    def _refuse(self, rec, reason):
        rec["refused"] = reason
        self.ap.refused.append(dict(rec))
        log.warning("ap session %d: refused 0x%02x %s: %s", self.sid, rec.get("cmd", 0),
                    rec.get("uri"), reason)

    def _after_login(self):
        if not self.ap.faults.take("no_country", session=self.sid)[0]:
            self.send(CMD_COUNTRY, self.ap.country.encode())
        if self.ap.send_product_info:
            self.send(CMD_PRODUCT_INFO, b"<products><product><type>premium</type>"
                                        b"</product></products>")
        threading.Thread(target=self._ping_loop, name="ap-ping-%d" % self.sid,
                         daemon=True).start()

    def _ping_loop(self):
        delay = self.ap.first_ping_delay
        while not self._closed.wait(delay):
            # Read every round, so a test may change the interval of a running session.
            interval = self.ap.ping_interval
            if not interval:
                delay = 0.2
                continue
            delay = interval
            self._pong.clear()
            server_time = int(time.time() + self.ap.clock_offset)
            payload = struct.pack(">I", server_time & 0xFFFFFFFF) + \
                bytes((0xA5 + i) & 0xFF for i in range(self.ap.ping_extra_bytes))
            self._last_ping = payload
            self.ap.pings.append({"session": self.sid, "payload": payload.hex(),
                                  "server_time": server_time})
            try:
                self.send(CMD_PING, payload)
            except SessionClosed:
                return
            timeout = self.ap.pong_timeout
            if timeout and not self._pong.wait(timeout) and not self._closed.is_set():
                self.close("no pong within %.1f s" % timeout)
                return

    # -- dispatch ----------------------------------------------------------------------------
    def _dispatch(self, cmd, payload):
        self.ap.received.append({"session": self.sid, "cmd": cmd, "len": len(payload)})
        if cmd == CMD_PONG:
            self.ap.pongs.append({"session": self.sid, "payload": payload.hex(),
                                  "matches_ping": payload == self._last_ping,
                                  "received_at": time.time()})
            self._pong.set()
        elif cmd == CMD_AUDIO_KEY_REQUEST:
            self._audio_key(payload)
        elif cmd in (CMD_MERCURY_REQ, CMD_MERCURY_SUB, CMD_MERCURY_UNSUB):
            self._mercury(cmd, payload)
        else:
            self.ap.unknown.append({"session": self.sid, "cmd": cmd, "payload": payload.hex()})

    def _audio_key(self, payload):
        rec = {"session": self.sid, "payload": payload.hex()}
        if len(payload) < 26:
            rec.update(answer="error", reason="request too short")
            self.ap.key_requests.append(rec)
            return
        seq = payload[-6:-2]
        file_id, gid = payload[:20], payload[20:-6]
        rec.update(seq=int.from_bytes(seq, "big"), trailer=payload[-2:].hex(),
                   file_id=file_id.hex(), gid=gid.hex())
        if payload[-2:] != b"\x00\x00":
            rec["answer"] = "none"
            self.ap.key_requests.append(rec)
            self._malformed("audio_key", ["trailer %s is not 0000" % payload[-2:].hex()],
                            payload)
            return
        cat = self.ap.sim.catalogue
        f = cat.file(file_id)
        item = cat.by_gid(gid) if gid else None
        answer = None
        faults = self.ap.faults
        if faults.take("withhold_key", session=self.sid, seq=rec["seq"])[0]:
            rec["answer"] = "withheld"
        elif faults.take("short_key_answer", session=self.sid, seq=rec["seq"])[0]:
            rec["answer"] = "short"
            answer = (CMD_AUDIO_KEY, seq[:2])
        elif faults.take("key_error", session=self.sid, seq=rec["seq"])[0]:
            rec["answer"] = "error"
            answer = (CMD_AUDIO_KEY_ERROR, seq + b"\x00\x01")
        elif f is None or item is None or f not in item.files:
            rec.update(answer="error", reason="unknown file or track")
            answer = (CMD_AUDIO_KEY_ERROR, seq + b"\x00\x01")
        else:
            rec["answer"] = "key"
            answer = (CMD_AUDIO_KEY, seq + f.key)
        if answer and answer[1][:4] == seq:
            fired, _ = faults.take("key_unknown_seq", session=self.sid, seq=rec["seq"])
            if fired:
                wrong = (int.from_bytes(seq, "big") + 0x10000) & 0xFFFFFFFF
                rec["answer_seq"] = wrong
                answer = (answer[0], wrong.to_bytes(4, "big") + answer[1][4:])
        copies = 1
        if answer and faults.take("duplicate_key", session=self.sid, seq=rec["seq"])[0]:
            copies = 2
            rec["copies"] = 2
        delay = None
        if answer:
            fired, delay = faults.take("delay_key", session=self.sid, seq=rec["seq"])
            if fired:
                rec["delay"] = delay
        self.ap.key_requests.append(rec)
        if answer:
            self._later(delay, [answer] * copies)

    def _later(self, delay, packets):
        """Sends the packets now, or after `delay` seconds on a timer (a late answer)."""
        def go():
            try:
                for cmd, payload in packets:
                    self.send(cmd, payload)
            except SessionClosed:
                pass
        if not delay:
            go()
            return
        t = threading.Timer(delay, go)
        t.daemon = True
        t.start()

    def _reply(self, cmd, seq, header, payload_parts=(), split=1):
        seq_len = self.ap.reply_seq_len
        if seq >= 1 << (8 * seq_len):
            seq_len = 8
        header_bytes = header.SerializeToString()
        if not payload_parts or split <= 1:
            self.send(cmd, mercury_payload(seq, 1, [header_bytes] + list(payload_parts), seq_len))
            return 1
        # The first payload part is cut into `split` pieces, one piece per packet; the header
        # rides in the first packet, further payload parts in the last one, which carries the
        # final flag. A receiver appends the k-th part of each packet to its k-th part.
        data = payload_parts[0]
        step = max(1, -(-len(data) // split))
        pieces = [data[i:i + step] for i in range(0, len(data), step)] or [b""]
        for i, piece in enumerate(pieces):
            last = i == len(pieces) - 1
            parts = ([header_bytes] if i == 0 else []) + [piece]
            if last:
                parts += list(payload_parts[1:])
            self.send(cmd, mercury_payload(seq, 1 if last else 0, parts, seq_len))
        return len(pieces)

    def _header(self, uri, status, method=None, content_type=None):
        h = self.ap.schemas.Header()
        h.uri = uri
        if method:
            h.method = method
        h.status_code = status
        if content_type:
            h.user_fields.add(key="Content-Type", value=content_type)
        return h

    def _mercury(self, cmd, payload):
        schemas = self.ap.schemas
        try:
            seq, seq_len, flags, parts = parse_mercury(payload)
        except ValueError as e:
            rec = {"session": self.sid, "cmd": cmd, "error": str(e), "raw": payload.hex()}
            self.ap.mercury.append(rec)
            self._malformed("mercury", [str(e)], payload)
            return
        header = schemas.Header()
        try:
            if parts:
                header.ParseFromString(parts[0])
        except Exception as e:  # the header part is the client's; record, do not answer
            self.ap.mercury.append({"session": self.sid, "cmd": cmd, "seq": seq,
                                    "error": "header does not decode: %s" % e})
            self._malformed("mercury", ["header does not decode: %s" % e], payload)
            return
        uri, method = header.uri, header.method
        rec = {"session": self.sid, "cmd": cmd, "seq": seq, "seq_len": seq_len,
               "flags": flags, "uri": uri, "method": method, "part_count": len(parts),
               "payload_parts": [p.hex() for p in parts[1:]]}
        # Requests carry an 8-byte sequence and the final flag; anything else is refused and
        # not answered.
        if seq_len != 8 or flags != 1:
            rec["answer"] = "none"
            self.ap.mercury.append(rec)
            self._refuse(rec, "sequence length %d, flags %d (requests carry 8 and 1)"
                         % (seq_len, flags))
            return
        if method not in METHODS[cmd]:
            rec["status"] = 400
            self.ap.mercury.append(rec)
            self._refuse(rec, "method %r on command 0x%02x" % (method, cmd))
            self._reply(cmd, seq, self._header(uri, 400))
            return
        fired, _ = self.ap.faults.take("withhold_mercury",
                                       accept=lambda arg: arg is None or uri.startswith(arg),
                                       session=self.sid, seq=seq, uri=uri)
        if fired:
            rec["answer"] = "withheld"
            self.ap.mercury.append(rec)
            return
        remote = REMOTE_URI.match(uri)
        if method in ("SEND", "SUB", "UNSUB") and not remote:
            rec["status"] = 400
            self.ap.mercury.append(rec)
            self._refuse(rec, "%s outside a user's remote channel" % method)
            self._reply(cmd, seq, self._header(uri, 400))
            return
        replies = []    # (header, payload parts, split) sent after the record
        frames = []
        route = self.ap.route(uri) if cmd == CMD_MERCURY_REQ and method == "GET" else None
        if route is not None:
            rec["status"] = route["status"]
            rec["split"] = route["split"]
            header = self._header(uri, route["status"])
            for k, v in route["user_fields"]:
                header.user_fields.add(key=k, value=v)
            replies.append((header, route["parts"], route["split"]))
        elif cmd == CMD_MERCURY_REQ and method == "GET":
            m = METADATA_URI.match(uri)
            item = self.ap.sim.catalogue.by_hex(m.group(2)) if m else None
            if item is None or item.kind != m.group(1):
                rec["status"] = 404
            else:
                body = self.ap.sim.catalogue.metadata(schemas, item)
                rec["status"] = 200
                rec["split"] = item.split
                replies.append((self._header(uri, 200, content_type="vnd.spotify/metadata-"
                                             + item.kind), [body], item.split))
        elif cmd == CMD_MERCURY_REQ and method == "SEND" and remote:
            if remote.group(1) != self.username:
                rec["status"] = 403
            else:
                rec["status"] = 200
                frames = parts[1:]
        elif cmd == CMD_MERCURY_SUB and remote:
            if remote.group(1) != self.username:
                rec["status"] = 403
            else:
                self.subscriptions.add(uri)
                rec["status"] = 200
        elif cmd == CMD_MERCURY_UNSUB and remote:
            if remote.group(1) != self.username:
                rec["status"] = 403
            else:
                self.subscriptions.discard(uri)
                rec["status"] = 200
        else:
            rec["status"] = 404
        if rec["status"] == 403:
            self._refuse(rec, "%s on the channel of another user" % method)
        if not replies:
            replies.append((self._header(uri, rec["status"]), [], 1))
        reply_seq = seq
        if self.ap.faults.take("mercury_unknown_seq", session=self.sid, seq=seq, uri=uri)[0]:
            reply_seq = (seq + 0x10000) & 0xFFFFFFFFFFFFFFFF
            rec["answer_seq"] = reply_seq
        fired, delay = self.ap.faults.take("delay_mercury", session=self.sid, seq=seq, uri=uri,
                                           accept=lambda arg: arg[1] is None
                                           or uri.startswith(arg[1]))
        if fired:
            rec["delay"] = delay[0]
        self.ap.mercury.append(rec)
        for part in frames:
            self.ap.remote_frame(self, uri, part)

        def answer():
            try:
                for header, body, split in replies:
                    self._reply(cmd, reply_seq, header, body, split)
            except SessionClosed:
                pass
        if fired:
            t = threading.Timer(delay[0], answer)
            t.daemon = True
            t.start()
        else:
            for header, body, split in replies:
                self._reply(cmd, reply_seq, header, body, split)

    def push_event(self, uri, payload_parts):
        seq = self.ap.next_event_seq()
        header = self._header(uri, 200, method="SEND")
        parts = list(payload_parts)
        # A packet holds at most 0xFFFF bytes: a larger event (a long track list) goes in
        # several packets, its first payload part cut into pieces, as replies are.
        size = len(header.SerializeToString()) + sum(len(p) + 2 for p in parts) + 32
        pieces = -(-size // PUSH_PACKET_BYTES) if parts else 1
        if pieces <= 1:
            self.send(CMD_MERCURY_EVENT, mercury_payload(seq, 1, [header.SerializeToString()] + parts))
            return
        header_bytes = header.SerializeToString()
        data = parts[0]
        step = PUSH_PACKET_BYTES - len(header_bytes) - sum(len(p) + 2 for p in parts[1:]) - 32
        chunks = [data[i:i + step] for i in range(0, len(data), step)]
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            packet_parts = ([header_bytes] if i == 0 else []) + [chunk] + (parts[1:] if last else [])
            self.send(CMD_MERCURY_EVENT, mercury_payload(seq, 1 if last else 0, packet_parts))


class AccessPoint:
    def __init__(self, sim, schemas, faults, host="127.0.0.1", port=0, country="DE",
                 ping_interval=30.0, first_ping_delay=0.0, pong_timeout=None, clock_offset=CLOCK_OFFSET,
                 send_product_info=True, reply_seq_len=8, ping_extra_bytes=PING_EXTRA_BYTES):
        self.sim = sim
        self.schemas = schemas
        self.faults = faults
        self.host = host
        self.country = country
        self.ping_interval = ping_interval
        self.first_ping_delay = first_ping_delay
        self.pong_timeout = pong_timeout
        self.clock_offset = clock_offset
        self.send_product_info = send_product_info
        self.reply_seq_len = reply_seq_len
        # Bytes after the 4-byte time in every ping: a pong must echo the whole payload.
        self.ping_extra_bytes = ping_extra_bytes
        self._users = {}
        self._routes = {}
        self._lock = threading.Lock()
        self._sessions = {}
        self._next_sid = 0
        self._event_seq = 0x7000000000000000
        self.frame_listeners = []
        # Records.
        self.events = Recorder("ap.events")
        self.hellos = Recorder("ap.hellos")
        self.handshakes = Recorder("ap.handshakes")
        self.logins = Recorder("ap.logins")
        self.pings = Recorder("ap.pings")
        self.pongs = Recorder("ap.pongs")
        self.mercury = Recorder("ap.mercury")
        self.key_requests = Recorder("ap.key_requests")
        self.frames = Recorder("ap.frames")
        self.pushed = Recorder("ap.pushed")
        self.received = Recorder("ap.received")
        self.sent = Recorder("ap.sent")
        self.unknown = Recorder("ap.unknown")
        # What the service refuses (wrong method, URI outside the channel, wrong sequence
        # length or flags, another user's channel) and what is malformed (missing required
        # fields, bad audio-key trailer, typeless frames, undecodable packets).
        self.refused = Recorder("ap.refused")
        self.malformed = Recorder("ap.malformed")

        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(16)
        self._sock.settimeout(0.2)
        self.port = self._sock.getsockname()[1]
        self._running = threading.Event()
        self._thread = None

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    # -- sequence numbers --------------------------------------------------------------------
    def sequence_problems(self):
        """Checks the audio-key and Mercury sequence numbers of each device (by its login's
        device id), each counter on its own: a run starts at 1 and grows by one per request,
        whatever the connection; a number is never used twice in a run. Requests may reach the
        wire out of order, and a request whose send failed leaves a gap, but only where the
        connection changed. A run starts anew when a number 1 comes on a new connection (the
        daemon was started again). Returns one record per problem."""
        device = {r["session"]: r.get("device_id") for r in self.logins.items()
                  if r.get("result") == "accepted"}
        out = []
        for kind, rec in (("audio_key", self.key_requests), ("mercury", self.mercury)):
            runs = {}    # device -> list of runs, each {seq: session}
            for r in rec.items():
                if "seq" not in r or r.get("session") not in device:
                    continue
                dev, seq, sid = device[r["session"]], r["seq"], r["session"]
                dev_runs = runs.setdefault(dev, [{}])
                run = dev_runs[-1]
                if seq == 1 and run and sid not in run.values():
                    run = {}
                    dev_runs.append(run)
                if seq in run:
                    out.append({"what": kind, "device_id": dev, "seq": seq,
                                "problem": "sequence number %d used again" % seq})
                    continue
                run[seq] = sid
            for dev, dev_runs in runs.items():
                for run in dev_runs:
                    if not run:
                        continue
                    order = sorted(run)
                    if order[0] != 1:
                        out.append({"what": kind, "device_id": dev, "seq": order[0],
                                    "problem": "first sequence number %d, not 1" % order[0]})
                    for a, b in zip(order, order[1:]):
                        if b != a + 1 and run[a] == run[b]:
                            out.append({"what": kind, "device_id": dev, "seq": b,
                                        "problem": "sequence number %d follows %d on one "
                                                   "connection" % (b, a)})
        return out

    # -- users -------------------------------------------------------------------------------
    def add_user(self, username, auth_type, auth_data):
        with self._lock:
            self._users.setdefault(username, set()).add((int(auth_type), bytes(auth_data)))

    def check_credentials(self, username, auth_type, auth_data):
        with self._lock:
            return (int(auth_type), bytes(auth_data)) in self._users.get(username, ())

    def issue_reusable(self, username, auth_type):
        """Reusable credentials for a later login with the same authentication type: longer
        than 127 bytes (two-byte lengths)."""
        token = os.urandom(REUSABLE_SIZE)
        self.add_user(username, auth_type, token)
        return token

    # -- custom Mercury answers ----------------------------------------------------------------
    def add_mercury_route(self, uri, parts=(), status=200, split=1, user_fields=()):
        """Answers GET of exactly `uri` with the given payload parts (bytes) and status; with
        split > 1 the first part is cut over that many packets."""
        with self._lock:
            self._routes[uri] = {"parts": [bytes(p) for p in parts], "status": int(status),
                                 "split": int(split),
                                 "user_fields": [tuple(f) for f in user_fields]}

    def route(self, uri):
        with self._lock:
            return self._routes.get(uri)

    # -- sessions ----------------------------------------------------------------------------
    def start(self):
        self._running.set()
        self._thread = threading.Thread(target=self._accept_loop, name="ap-accept", daemon=True)
        self._thread.start()
        return self

    def _accept_loop(self):
        accept_connections(self._sock, self._running, self._on_connection)

    def _on_connection(self, conn, addr):
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with self._lock:
            if len(self._sessions) >= 32:
                conn.close()
                return
            self._next_sid += 1
            session = ApSession(self, conn, addr, self._next_sid)
            self._sessions[session.sid] = session
        self.events.append({"session": session.sid, "event": "connected",
                            "peer": "%s:%d" % addr})
        log.info("ap session %d from %s:%d", session.sid, *addr)
        threading.Thread(target=session.run, name="ap-session-%d" % session.sid,
                         daemon=True).start()

    def _forget(self, session):
        with self._lock:
            self._sessions.pop(session.sid, None)

    def sessions(self):
        with self._lock:
            return list(self._sessions.values())

    def session_info(self):
        return [{"session": s.sid, "state": s.state, "username": s.username,
                 "subscriptions": sorted(s.subscriptions)} for s in self.sessions()]

    def drop_connections(self):
        """Closes every open session (the client sees its connection end)."""
        n = 0
        for s in self.sessions():
            s.close("dropped by fault knob")
            n += 1
        return n

    def next_event_seq(self):
        with self._lock:
            self._event_seq += 1
            return self._event_seq

    # -- remote channel ----------------------------------------------------------------------
    def remote_frame(self, session, uri, raw):
        frame = self.schemas.Frame()
        rec = {"session": session.sid, "username": session.username, "uri": uri,
               "raw": raw.hex(), "received_at": time.time()}
        try:
            frame.ParseFromString(raw)
            rec["frame"] = to_dict(frame)
            # A frame without field 5 is typeless: it is no hello, whatever it decodes to.
            rec["typ"] = frame.typ if frame.HasField("typ") else None
            if rec["typ"] is None:
                rec["typeless"] = True
                self.malformed.append({"session": session.sid, "what": "frame",
                                       "problems": ["frame without typ"], "raw": raw.hex()})
            rec["seq_nr"] = frame.seq_nr if frame.HasField("seq_nr") else None
            rec["ident"] = frame.ident if frame.HasField("ident") else None
        except Exception as e:  # the frame is the daemon's; record what went wrong
            rec["error"] = "frame does not decode: %s" % e
            self.malformed.append({"session": session.sid, "what": "frame",
                                   "problems": [rec["error"]], "raw": raw.hex()})
        self.frames.append(rec)
        for listener in list(self.frame_listeners):
            listener(rec)
        # Other devices of the user subscribed to this channel get the frame as an event.
        for s in self.sessions():
            if s is not session and s.username == session.username and uri in s.subscriptions:
                try:
                    s.push_event(uri, [raw])
                except SessionClosed:
                    pass

    def publish(self, username, raw, uri=None):
        """Pushes one frame from another device as an event to every session of the user that
        subscribed to the channel; returns the number of sessions reached."""
        uri = uri or "hm://remote/user/%s/" % username
        reached = []
        for s in self.sessions():
            if s.username == username and uri in s.subscriptions and not s.closed:
                try:
                    s.push_event(uri, [raw])
                    reached.append(s.sid)
                except SessionClosed:
                    pass
        self.pushed.append({"uri": uri, "sessions": reached, "raw": bytes(raw).hex()})
        return len(reached)

    def push_any(self, username, uri=None, parts=None):
        """Pushes an event (0xB5) to every logged-in session of the user whether or not it
        subscribed to `uri` (default: the user's channel); `parts` are the payload parts
        (default none). Returns the sessions reached."""
        uri = uri or "hm://remote/user/%s/" % username
        parts = [bytes(p) for p in (parts or [])]
        reached = []
        for s in self.sessions():
            if s.username == username and s.state == "logged_in" and not s.closed:
                try:
                    s.push_event(uri, parts)
                    reached.append(s.sid)
                except SessionClosed:
                    pass
        self.pushed.append({"uri": uri, "sessions": reached, "parts": [p.hex() for p in parts],
                            "any": True})
        return len(reached)

    def subscribed(self, username, uri=None):
        uri = uri or "hm://remote/user/%s/" % username
        return [s.sid for s in self.sessions()
                if s.username == username and uri in s.subscriptions and not s.closed]

    def stop(self):
        self._running.clear()
        try:
            self._sock.close()
        except OSError:
            pass
        if self._thread:
            self._thread.join(5)
        for s in self.sessions():
            s.close("simulator stopping")
