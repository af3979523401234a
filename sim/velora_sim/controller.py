"""The simulated controller app: zeroconf hand-over against the device's HTTP endpoint, then
remote control with frames on the user's channel of the simulated access point. It records
every frame the device sends on that channel."""

import base64
import http.client
import json
import os
import random
import socket
import time
import urllib.parse

from .crypto import DHKeyPair, build_login_blob
from .protos import to_dict
from .util import Recorder

HELLO, NOTIFY, LOAD, PLAY, PAUSE = 1, 10, 20, 21, 22
SEEK, PREV, NEXT, VOLUME, SHUFFLE, REPEAT, REPLACE = 24, 25, 26, 27, 28, 29, 33
# Offsets that keep the paired fields of a frame apart (see ControllerApp.equal_pairs).
POSITION_SKEW_MS = 7777
VOLUME_SKEW = 0x2345


def default_blob_username(username):
    """The name a hand-over stores inside the blob unless told otherwise: not the form's."""
    return username + "@blob.sim.invalid"

# Other devices of the user that every second frame names as recipients beside the device.
OTHER_RECIPIENTS = ("5e1ec7ab1e0ther0device0000000001", "5e1ec7ab1e0ther0device0000000002")
TYPES = {"hello": HELLO, "notify": NOTIFY, "load": LOAD, "play": PLAY, "pause": PAUSE,
         "seek": SEEK, "prev": PREV, "next": NEXT, "volume": VOLUME, "shuffle": SHUFFLE,
         "repeat": REPEAT, "replace": REPLACE}


class ControllerApp:
    def __init__(self, sim=None, host="127.0.0.1", port=7864, username=None, ident=None,
                 name="Sim Controller", timeout=10.0):
        self.sim = sim
        self.host = host
        self.port = port
        self.timeout = timeout
        self.name = name
        self.ident = ident or os.urandom(20).hex()
        self.username = username or (sim.user["username"] if sim else None)
        self.hand_overs = Recorder("controller.hand_overs")
        self.frames = Recorder("controller.frames")   # frames the device sent
        self.sent = Recorder("controller.sent")       # frames this controller sent
        self.device_ident = None
        self._seq = 0
        self._rng = random.Random(11)
        # The controller's model of the playback it asks for.
        self.tracks = []
        self.index = 0
        self.position_ms = 0
        self.playing = False
        self.shuffle_on = False
        self.repeat_on = False
        self.volume_value = 0x8000
        self.context_uri = "spotify:playlist:velorasimulatorplaylist"
        # Paired fields carry different values unless this is set: Frame.position against
        # state.position_ms, Frame.volume against device_state.volume and state.index
        # against state.playing_track_index. A device that reads the wrong one of a pair then
        # plays the wrong place, volume or track.
        self.equal_pairs = False
        # The user name stored inside the credentials blob (None: default_blob_username of the
        # form's name, another name). The device must log in with the form's name.
        self.blob_username = None
        if sim is not None:
            sim.ap.frame_listeners.append(self._on_device_frame)

    # -- zeroconf ----------------------------------------------------------------------------
    def _http(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=self.timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, dict(resp.getheaders()), data
        finally:
            conn.close()

    def get_info(self, query="?action=getInfo&version=2.7.1"):
        """GET /spotify_info; returns the decoded JSON document."""
        status, _, data = self._http("GET", "/spotify_info" + query)
        if status != 200:
            raise RuntimeError("GET /spotify_info answered %d" % status)
        return json.loads(data.decode())

    def wait_for_device(self, timeout=30.0):
        """Polls the zeroconf endpoint until it answers (bounded by timeout); returns the info.
        An answer other than 200 counts as not ready yet: the device's server may listen a
        moment before its routes are in place (it announces itself over mDNS only after)."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            try:
                return self.get_info()
            except (OSError, http.client.HTTPException, ValueError, RuntimeError) as e:
                last = e
                time.sleep(0.2)
        raise TimeoutError("device at %s:%d did not answer: %s" % (self.host, self.port, last))

    def login_form(self, username=None, auth_type=None, auth_data=None, info=None, pad=False,
                   blob_username=None):
        """The form fields of a hand-over (list of pairs), with the blob built for the device's
        public key and id from `info` (fetched when not given). pad=False leaves the record
        unpadded (with the default account its last block is partial); blob_username (default
        `self.blob_username`, else the form's name) is the name stored inside the blob."""
        user = self.sim.user if self.sim else {}
        username = username or user.get("username")
        auth_type = user.get("auth_type", 1) if auth_type is None else auth_type
        if auth_data is None:
            auth_data = bytes.fromhex(user["auth_data"])
        if isinstance(auth_data, str):
            auth_data = bytes.fromhex(auth_data)
        info = info or self.get_info()
        device_key = base64.b64decode(info["publicKey"])
        blob_username = blob_username or self.blob_username or default_blob_username(username)
        blob, client_key = build_login_blob(device_key, info["deviceID"], username, auth_type,
                                            auth_data, client_keys=DHKeyPair(), pad=pad,
                                            blob_username=blob_username)
        return [("action", "addUser"), ("userName", username), ("blob", blob),
                ("clientKey", client_key), ("tokenType", "default"),
                ("loginId", os.urandom(16).hex()), ("deviceName", self.name),
                ("deviceId", self.ident), ("version", "2.7.1")]

    def post_form(self, fields):
        """POST /spotify_info with the given form fields (pairs, URL-encoded here)."""
        body = urllib.parse.urlencode(fields)
        status, headers, data = self._http(
            "POST", "/spotify_info", body=body,
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        try:
            doc = json.loads(data.decode())
        except ValueError:
            doc = None
        rec = {"status": status, "body": data.decode(errors="replace"), "json": doc,
               "fields": [k for k, _ in fields]}
        self.hand_overs.append(rec)
        return rec

    def hand_over(self, username=None, auth_type=None, auth_data=None, info=None, pad=False,
                  blob_username=None):
        """The whole hand-over: info, blob, POST. Returns {"status", "body", "json", ...}."""
        return self.post_form(self.login_form(username, auth_type, auth_data, info, pad,
                                              blob_username))

    def set_equal_pairs(self, equal=True):
        """Paired frame fields equal (True) or apart (False, the default)."""
        self.equal_pairs = bool(equal)
        return self.equal_pairs

    def close_device(self):
        """GET /close; returns the raw bytes the device answered (normally none)."""
        with socket.create_connection((self.host, self.port), timeout=self.timeout) as s:
            s.sendall(b"GET /close HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (self.host.encode(), self.port))
            data = b""
            for _ in range(64):
                try:
                    chunk = s.recv(4096)
                except socket.timeout:
                    break
                if not chunk:
                    break
                data += chunk
            return data

    # -- remote channel ----------------------------------------------------------------------
    def _on_device_frame(self, rec):
        if rec.get("username") != self.username:
            return
        if rec.get("ident") and self.device_ident is None:
            self.device_ident = rec["ident"]
        self.frames.append(rec)

    def wait_frame(self, typ=None, timeout=10.0, since=0, pred=None, **match):
        """Waits for a frame of the device (optionally of a type, or a name such as "notify")."""
        if typ is not None:
            match["typ"] = TYPES.get(typ, typ)
        return self.frames.wait(pred=pred, timeout=timeout, since=since, **match)

    def wait_ready(self, timeout=30.0, since=0):
        """Waits until the device subscribed to the channel and sent a hello (a frame whose
        typ is present and 1: a typeless frame decodes as 1 but is no hello), at or after
        record position `since` of `frames`; returns the hello."""
        hello = self.wait_frame(HELLO, timeout=timeout, since=since)
        deadline = time.monotonic() + timeout
        while not self.sim.ap.subscribed(self.username):
            if time.monotonic() > deadline:
                raise TimeoutError("device said hello but is not subscribed")
            time.sleep(0.05)
        return hello

    def _need_sim(self):
        if self.sim is None:
            raise RuntimeError("remote control needs the simulator's access point")

    def track_ref(self, entry, refs="both"):
        """A track list entry from a catalogue key, an Item, a URI or a dict of fields."""
        if isinstance(entry, dict):
            return dict(entry)
        if isinstance(entry, str) and entry.startswith("spotify:"):
            return {"uri": entry}
        item = self.sim.catalogue.item(entry) if isinstance(entry, str) else entry
        ref = {}
        if refs in ("both", "gid"):
            ref["gid"] = item.gid
        if refs in ("both", "uri"):
            ref["uri"] = item.uri
        return ref

    def track_refs(self, tracks, refs="mixed"):
        """The entries of a list. refs "mixed" (the default of load and replace): the entries
        at odd positions carry only the uri, so the device derives their id from it; the
        others carry both. "both", "gid", "uri": every entry the same way."""
        if refs == "mixed":
            return [self.track_ref(t, "uri" if i % 2 else "both") for i, t in enumerate(tracks)]
        return [self.track_ref(t, refs) for t in tracks]

    def _other_index(self):
        """A state.index that differs from playing_track_index (unless equal_pairs): the
        next entry of the list, so a device reading it plays an existing but wrong track."""
        if self.equal_pairs:
            return self.index
        return (self.index + 1) % len(self.tracks) if len(self.tracks) > 1 else self.index + 1

    def _other_volume(self, volume):
        if volume is None:
            return self.volume_value
        return volume if self.equal_pairs else (volume + VOLUME_SKEW) % 0x10000

    def build_frame(self, typ, position=None, volume=None, active=None, tracks=True,
                    state_position=None):
        """A frame of this controller. `position` and `volume` go to Frame fields 13 and 14;
        state.position_ms is `state_position` (default: the model's position) and
        device_state.volume the controller's own volume, apart from field 14 unless
        equal_pairs."""
        schemas = self.sim.schemas
        f = schemas.Frame()
        f.version = 1
        f.ident = self.ident
        f.protocol_version = "2.7.1"
        f.seq_nr = self._seq
        self._seq += 1
        f.typ = typ
        ds = f.device_state
        ds.sw_version = "sim-controller 1.0"
        ds.is_active = bool(active) if active is not None else False
        ds.can_play = True
        ds.volume = self._other_volume(volume)
        ds.name = self.name
        cap = ds.capabilities.add()
        cap.typ = 2
        cap.int_value.append(1)
        now = int(time.time() * 1000 + self.sim.ap.clock_offset * 1000)
        st = f.state
        st.context_uri = self.context_uri
        st.index = self._other_index()
        st.position_ms = self.position_ms if state_position is None else state_position
        st.status = 1 if self.playing else 2
        st.position_measured_at = now
        st.shuffle = self.shuffle_on
        st.repeat = self.repeat_on
        st.playing_track_index = self.index
        if tracks:
            for ref in self.tracks:
                t = st.track.add()
                if ref.get("gid") is not None:
                    gid = ref["gid"]
                    t.gid = bytes.fromhex(gid) if isinstance(gid, str) else bytes(gid)
                if ref.get("uri") is not None:
                    t.uri = ref["uri"]
                if ref.get("queued") is not None:
                    t.queued = ref["queued"]
                if ref.get("context") is not None:
                    t.context = ref["context"]
        if position is not None:
            f.position = position
        if volume is not None:
            f.volume = volume
        f.timestamp = now
        if self.device_ident:
            # Every second frame names other devices of the user too, around the device.
            if f.seq_nr % 2:
                f.recipient.extend([OTHER_RECIPIENTS[0], self.device_ident, OTHER_RECIPIENTS[1]])
            else:
                f.recipient.append(self.device_ident)
        return f

    def send_frame(self, frame_or_raw):
        """Publishes a frame (a Frame message or raw bytes) on the user's channel; returns the
        record of what was sent, with the number of device sessions reached."""
        self._need_sim()
        raw = frame_or_raw if isinstance(frame_or_raw, (bytes, bytearray)) \
            else frame_or_raw.SerializeToString()
        reached = self.sim.ap.publish(self.username, bytes(raw))
        rec = {"raw": bytes(raw).hex(), "reached": reached}
        if not isinstance(frame_or_raw, (bytes, bytearray)):
            rec["frame"] = to_dict(frame_or_raw)
            rec["typ"] = frame_or_raw.typ
        self.sent.append(rec)
        return rec

    def _cmd(self, typ, **kw):
        self._need_sim()
        return self.send_frame(self.build_frame(typ, **kw))

    def load(self, tracks, index=0, position_ms=0, playing=True, shuffle=False, repeat=False,
             context_uri=None, refs="mixed"):
        self._need_sim()
        self.tracks = self.track_refs(tracks, refs)
        self.index = index
        self.position_ms = position_ms
        self.playing = playing
        self.shuffle_on = shuffle
        self.repeat_on = repeat
        if context_uri:
            self.context_uri = context_uri
        # Playback starts at state.position_ms; Frame.position is only the reported position.
        frame_position = position_ms if self.equal_pairs else position_ms + POSITION_SKEW_MS
        return self._cmd(LOAD, position=frame_position)

    def play(self):
        self.playing = True
        return self._cmd(PLAY)

    def pause(self):
        self.playing = False
        return self._cmd(PAUSE)

    def seek(self, position_ms):
        """Seek to Frame.position; state.position_ms keeps a stale position apart from it."""
        stale = position_ms if self.equal_pairs else position_ms + POSITION_SKEW_MS
        self.position_ms = position_ms
        return self._cmd(SEEK, position=position_ms, state_position=stale)

    def next(self):
        """A next frame carries the list as it was before the skip (the device skips in its
        own queue); the model moves on after it is sent."""
        rec = self._cmd(NEXT)
        if self.index + 1 < len(self.tracks):
            self.index += 1
        self.position_ms = 0
        return rec

    def prev(self):
        """Like next: the frame carries the index before the skip."""
        rec = self._cmd(PREV)
        if self.index > 0:
            self.index -= 1
        self.position_ms = 0
        return rec

    def volume(self, value):
        """Volume in Frame.volume; device_state.volume is apart from it unless equal_pairs."""
        frame = self.build_frame(VOLUME, volume=int(value))
        self.volume_value = int(value)
        return self.send_frame(frame)

    def shuffle(self, on=True, order=None):
        """Shuffle on: the playing track moves to the front and the rest is reordered (or put
        in `order`, a list of track specs); off only changes the flag."""
        self.shuffle_on = bool(on)
        if on:
            if order is not None:
                self.tracks = [self.track_ref(t) for t in order]
            elif self.tracks:
                current = self.tracks[self.index]
                rest = self.tracks[:self.index] + self.tracks[self.index + 1:]
                self._rng.shuffle(rest)
                self.tracks = [current] + rest
            self.index = 0
        return self._cmd(SHUFFLE)

    def repeat(self, on=True):
        self.repeat_on = bool(on)
        return self._cmd(REPEAT)

    def replace(self, tracks, index=0, refs="mixed"):
        self.tracks = self.track_refs(tracks, refs)
        self.index = index
        return self._cmd(REPLACE)

    def notify_active(self):
        """A notify from this controller as another active device (it takes control)."""
        return self._cmd(NOTIFY, active=True)
