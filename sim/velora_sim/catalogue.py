"""The simulator's catalogue: short generated Ogg Vorbis tones (44.1 kHz stereo, one pure tone
per file) kept in the content format - a 167-byte header followed by the file, all of it
AES-128-CTR encrypted with the file's key from the content IV on - together with the metadata
the metadata service answers: tracks with artists, album, cover, several file formats, a
country-restricted track with alternatives, a track without a playable format, and an episode.
"""

import os
import random
import shutil
import struct
import subprocess
import tempfile
import zlib

from .crypto import aes_ctr_at, base62_encode
from .util import log

CONTENT_HEADER_SIZE = 167
SAMPLE_RATE = 44100
CHANNELS = 2
# Restriction lists of the playable tracks, by the account country: each form a device must
# read right and still play.
PLAYABLE_RESTRICTIONS = {
    # An entry with neither list is skipped; the forbidden list names other countries (and the
    # country in lower case, which does not match).
    "a440": lambda cc: [{}, {"forbidden": "USCA" + cc.lower()}],
    # The country's letters straddle two codes ("XDEX" holds XD and EX): not a match.
    "c523": lambda cc: [{"forbidden": "X" + cc + "X"}],
    # The first entry with a list decides: a forbidden list without the country.
    "e659": lambda cc: [{"forbidden": "FR"}, {"allowed": "SE"}],
    # An allowed list of odd length that holds the country.
    "a880": lambda cc: [{"allowed": "SE" + cc + "F"}],
}
# Names longer than the 127 bytes the current-track record keeps, in non-ASCII UTF-8.
BARE_NAME = "Ünïcödé Tönë ohne Album – " + "ß" * 40 + " · " + "Ω" * 30
LONG_NAME = "长音测试 " * 12 + "🎵" * 10
LONG_ARTIST = "Orchestre Symphonique de Génération de Tons, Ensemble für Sinuswellen " + "é" * 40
LONG_ALBUM = "Альбом чистых тонов для проверки длинных названий " * 3

# The tones of the catalogue item "steps", one second each.
STEP_FREQS = (1000, 1250, 1500, 1750, 2000, 2250)
# The position catalogue (Catalogue.add_position_tracks): ten tracks of 4 to 8 one-second
# tones; the tone of second s of track t is position_freq(t, s), 60 Hz from every other one.
POSITION_TRACKS = 10
POSITION_BASE_HZ = 400
POSITION_STEP_HZ = 60
POSITION_MAX_SECONDS = 8
# (sample rate, channels) of the position tracks, in turn.
POSITION_LAYOUTS = ((44100, 2), (22050, 1), (48000, 2), (32000, 1), (44100, 1))


def position_seconds(track):
    return 4 + track % 5


def position_freq(track, second):
    return POSITION_BASE_HZ + POSITION_STEP_HZ * (track * POSITION_MAX_SECONDS + second)


def position_of(freq, tolerance=15):
    """(track, second) whose tone is within `tolerance` Hz of freq, or None."""
    k = round((freq - POSITION_BASE_HZ) / POSITION_STEP_HZ)
    if abs(freq - position_freq(0, 0) - POSITION_STEP_HZ * k) > tolerance or k < 0:
        return None
    track, second = divmod(k, POSITION_MAX_SECONDS)
    if track >= POSITION_TRACKS or second >= position_seconds(track):
        return None
    return track, second


def default_cache_dir():
    base = os.environ.get("VELORA_SIM_CACHE")
    if base:
        return base
    xdg = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(xdg, "velora-sim")


def make_tone(cache_dir, freq, seconds, quality=10, rate=SAMPLE_RATE, channels=CHANNELS):
    """Returns the bytes of an Ogg Vorbis file with a sine tone (at `rate` Hz, `channels`
    channels), generated once into cache_dir with sox (or ffmpeg when sox is missing)."""
    os.makedirs(cache_dir, exist_ok=True)
    fmt = "" if (rate, channels) == (SAMPLE_RATE, CHANNELS) else "-%dHz-%dch" % (rate, channels)
    path = os.path.join(cache_dir, "tone-%d-%gs-q%d%s.ogg" % (freq, seconds, quality, fmt))
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, "rb") as f:
            return f.read()
    fd, tmp = tempfile.mkstemp(suffix=".ogg", dir=cache_dir)
    os.close(fd)
    try:
        if shutil.which("sox"):
            cmd = ["sox", "-n", "-r", str(rate), "-c", str(channels), "-C", str(quality),
                   tmp, "synth", str(seconds), "sine", str(freq), "vol", "0.5"]
        elif shutil.which("ffmpeg"):
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=%d:sample_rate=%d:duration=%g" % (freq, rate, seconds),
                   "-ac", str(channels), "-c:a", "libvorbis", "-q:a", str(quality), tmp]
        else:
            raise RuntimeError("neither sox nor ffmpeg is installed")
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if res.returncode != 0 or os.path.getsize(tmp) == 0:
            raise RuntimeError("audio generation failed: %s" % res.stderr.strip())
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    with open(path, "rb") as f:
        return f.read()


def make_steps(cache_dir, freqs, seconds_each, quality=10, rate=SAMPLE_RATE, channels=CHANNELS):
    """Returns the bytes of an Ogg Vorbis file of pure tones one after the other, each
    `seconds_each` long (a position inside it can be told by the tone heard), generated once
    into cache_dir like make_tone, at `rate` Hz with `channels` channels."""
    os.makedirs(cache_dir, exist_ok=True)
    layout = "" if (rate, channels) == (SAMPLE_RATE, CHANNELS) else "-%dHz-%dch" % (rate, channels)
    name = "steps-%s-%gs-q%d%s.ogg" % ("-".join(str(f) for f in freqs), seconds_each, quality, layout)
    path = os.path.join(cache_dir, name)
    if os.path.exists(path) and os.path.getsize(path) > 0:
        with open(path, "rb") as f:
            return f.read()
    parts = [make_tone_wav(cache_dir, f, seconds_each, rate, channels) for f in freqs]
    fd, tmp = tempfile.mkstemp(suffix=".ogg", dir=cache_dir)
    os.close(fd)
    try:
        if shutil.which("sox"):
            cmd = ["sox"] + parts + ["-C", str(quality), tmp]
        else:
            inputs = []
            for part in parts:
                inputs += ["-i", part]
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + inputs + [
                "-filter_complex", "concat=n=%d:v=0:a=1" % len(parts), "-c:a", "libvorbis",
                "-q:a", str(quality), tmp]
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if res.returncode != 0 or os.path.getsize(tmp) == 0:
            raise RuntimeError("audio generation failed: %s" % res.stderr.strip())
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    with open(path, "rb") as f:
        return f.read()


def make_tone_wav(cache_dir, freq, seconds, rate=SAMPLE_RATE, channels=CHANNELS):
    """The path of a WAV file with a sine tone (one piece of make_steps), made once."""
    layout = "" if (rate, channels) == (SAMPLE_RATE, CHANNELS) else "-%dHz-%dch" % (rate, channels)
    path = os.path.join(cache_dir, "tone-%d-%gs%s.wav" % (freq, seconds, layout))
    if os.path.exists(path) and os.path.getsize(path) > 0:
        return path
    fd, tmp = tempfile.mkstemp(suffix=".wav", dir=cache_dir)
    os.close(fd)
    try:
        if shutil.which("sox"):
            cmd = ["sox", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", tmp,
                   "synth", str(seconds), "sine", str(freq), "vol", "0.5"]
        else:
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "sine=frequency=%d:sample_rate=%d:duration=%g" % (freq, rate, seconds),
                   "-ac", str(channels), tmp]
        res = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
        if res.returncode != 0 or os.path.getsize(tmp) == 0:
            raise RuntimeError("audio generation failed: %s" % res.stderr.strip())
        os.replace(tmp, path)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return path


def make_png(rgb, size=32):
    """A small solid-colour PNG (cover image)."""
    def chunk(tag, data):
        return (struct.pack(">I", len(data)) + tag + data
                + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))
    row = b"\0" + bytes(rgb) * size
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"IDAT", zlib.compress(row * size)) + chunk(b"IEND", b""))


class AudioFile:
    def __init__(self, file_id, fmt, key, ogg, freq, iv, rate=SAMPLE_RATE, channels=CHANNELS):
        self.rate = rate                  # sample rate (Hz) and channels of the Ogg stream
        self.channels = channels
        self.file_id = file_id
        self.format = fmt
        self.key = key
        self.ogg = ogg
        self.freq = freq
        header = b"VSIM" + bytes([fmt]) + bytes(CONTENT_HEADER_SIZE - 5)
        self.plain = header + ogg
        self.stored = aes_ctr_at(key, iv, 0, self.plain)

    @property
    def hex(self):
        return self.file_id.hex()

    def info(self):
        return {"file_id": self.hex, "format": self.format, "key": self.key.hex(),
                "freq": self.freq, "rate": self.rate, "channels": self.channels, "stored_size": len(self.stored), "ogg_size": len(self.ogg)}


class Item:
    """A track or an episode."""

    def __init__(self, key, kind, gid, name, duration_ms, files, **kw):
        self.key = key
        self.kind = kind
        self.gid = gid
        self.name = name
        self.duration_ms = duration_ms
        self.files = files
        self.artists = kw.get("artists", [])          # [(gid, name)]
        self.album = kw.get("album")                  # {"gid", "name", "cover"} or None
        self.cover = kw.get("cover")                  # episode cover image id
        self.number = kw.get("number")
        self.disc_number = kw.get("disc_number")
        self.restrictions = kw.get("restrictions", [])  # [{"allowed": "..."}/{"forbidden": ...}]
        self.alternatives = kw.get("alternatives", [])
        self.split = kw.get("split", 1)               # packets of the metadata answer
        self.plays_as = kw.get("plays_as", self)      # the item whose file is expected to play

    @property
    def hex(self):
        return self.gid.hex()

    @property
    def uri(self):
        return "spotify:%s:%s" % (self.kind, base62_encode(self.gid))

    @property
    def metadata_uri(self):
        return "hm://metadata/3/%s/%s" % (self.kind, self.hex)

    def file(self, fmt):
        for f in self.files:
            if f.format == fmt:
                return f
        return None

    def info(self):
        d = {"key": self.key, "kind": self.kind, "gid": self.hex, "uri": self.uri,
             "name": self.name, "duration_ms": self.duration_ms,
             "artists": [n for _, n in self.artists],
             "files": [f.info() for f in self.files],
             "alternatives": [a.key for a in self.alternatives],
             "restrictions": self.restrictions, "split": self.split,
             "plays_as": self.plays_as.key}
        if self.album:
            d["album"] = self.album["name"]
            d["cover"] = self.album["cover"].hex()
        if self.cover:
            d["cover"] = self.cover.hex()
        if self.number is not None:
            d["number"] = self.number
        if self.disc_number is not None:
            d["disc_number"] = self.disc_number
        return d


class Catalogue:
    """Builds the items. `country` is the account country the access point announces; the
    restricted track is forbidden there. Ids come from a seeded generator, so the catalogue is
    the same on every start with the same seed; keys depend on the seed too."""

    def __init__(self, iv, country="DE", cache_dir=None, seed=7):
        self.iv = bytes(iv)
        self.country = country
        self.cache_dir = cache_dir or default_cache_dir()
        self._rng = random.Random(seed)
        self.items = {}          # key -> Item (tracks, alternatives, episode)
        self.files = {}          # file id bytes -> AudioFile
        self.images = {}         # image id bytes -> png bytes
        self._by_gid = {}        # gid bytes (shortest big-endian form) -> Item
        self._build()

    # -- generation --------------------------------------------------------------------------
    def _bytes(self, n):
        return bytes(self._rng.getrandbits(8) for _ in range(n))

    def _gid(self):
        # A first byte of at least 0x10 keeps the shortest big-endian form at 16 bytes.
        return bytes([self._rng.randrange(0x10, 0x100)]) + self._bytes(15)

    def _file(self, freq, seconds, fmt, rate=SAMPLE_RATE, channels=CHANNELS):
        ogg = make_tone(self.cache_dir, freq, seconds, rate=rate, channels=channels)
        f = AudioFile(self._bytes(20), fmt, self._bytes(16), ogg, freq, self.iv,
                      rate=rate, channels=channels)
        self.files[f.file_id] = f
        return f

    def _image(self, rgb):
        image_id = self._bytes(20)
        self.images[image_id] = make_png(rgb)
        return image_id

    def _add(self, item):
        self.items[item.key] = item
        self._by_gid[bytes(item.gid)] = item
        return item

    def _build(self):
        artist_a = (self._gid(), "Tone Generator")
        artist_b = (self._gid(), "Sim Ensemble")
        album = {"gid": self._gid(), "name": "Pure Tones", "cover": self._image((200, 40, 40))}
        album2 = {"gid": self._gid(), "name": "More Tones", "cover": self._image((40, 40, 200))}

        def track(key, name, freq, seconds, fmts, number, **kw):
            audio = {k: kw.pop(k) for k in ("rate", "channels") if k in kw}
            files = [self._file(freq, seconds, f, **audio) for f in fmts]
            kw.setdefault("artists", [artist_a])
            kw.setdefault("album", album)
            make_gid = kw.pop("gid", self._gid)
            return Item(key, "track", make_gid(), name, int(seconds * 1000), files,
                        number=number, disc_number=kw.pop("disc", 1), **kw)

        # Three formats: a device asking for format 1 takes the 160 kbit/s file.
        self._add(track("a440", "A440 Sine", 440, 4, [0, 1, 2], 1,
                        artists=[artist_a, artist_b], restrictions=PLAYABLE_RESTRICTIONS["a440"](self.country)))
        # No format 1: the format-0 file is the fallback.
        self._add(track("c523", "C523 Sine", 523, 4, [2, 0], 2,
                        restrictions=PLAYABLE_RESTRICTIONS["c523"](self.country)))
        # The metadata answer comes in three packets.
        self._add(track("e659", "E659 Sine", 659, 6, [1], 3, split=3,
                        restrictions=PLAYABLE_RESTRICTIONS["e659"](self.country)))
        # Forbidden in the account country; the first alternative is restricted too, the
        # second one plays.
        alt_blocked = track("restricted_alt1", "F740 Sine (alternative, blocked)", 740, 4, [1], 4,
                            restrictions=[{"allowed": "XXYY"}])
        alt_ok = track("restricted_alt2", "G784 Sine (alternative)", 784, 4, [1], 4)
        # Two more blocked alternatives first: an empty allowed list (blocked everywhere),
        # and an entry with neither list followed by a forbidden list with the country.
        alt_none = track("restricted_alt_none", "F#750 Sine (alternative, allowed nowhere)",
                         750, 4, [1], 4, restrictions=[{"allowed": ""}])
        alt_skip = track("restricted_alt_skip", "G760 Sine (alternative, forbidden after an empty entry)",
                         760, 4, [1], 4, restrictions=[{}, {"forbidden": "GB" + self.country}])
        restricted = track("restricted", "F698 Sine (restricted)", 698, 4, [1], 4,
                           restrictions=[{"forbidden": "US" + self.country}],
                           alternatives=[alt_none, alt_skip, alt_blocked, alt_ok], plays_as=alt_ok)
        self._add(restricted)
        self._add(alt_none)
        self._add(alt_skip)
        self._add(alt_blocked)
        self._add(alt_ok)
        # Only formats the device does not play (no format 1, no format 0).
        self._add(track("unplayable", "B330 Sine (no playable format)", 330, 3, [2, 3], 5))
        # Long enough for several middle chunks and seeks.
        self._add(track("a880", "A880 Sine (long)", 880, 10, [1], 1, album=album2, disc=2,
                        restrictions=PLAYABLE_RESTRICTIONS["a880"](self.country)))
        # One podcast episode.
        ep_files = [self._file(262, 5, 1)]
        self._add(Item("episode", "episode", self._gid(), "Sim Podcast Episode 7", 5000,
                       ep_files, number=7, cover=self._image((40, 160, 40))))
        # A track whose 16-byte id starts with a zero byte: its id is the 15 bytes of the
        # shortest form, and "00" + those bytes is not found.
        self._add(track("lead0", "D587 Sine (id with a leading zero byte)", 587, 3, [1], 6,
                        gid=lambda: self._gid()[:15]))
        # Stored file shorter than the head plus the tail window a reader keeps (20480 bytes).
        self._add(track("tiny", "F349 Sine (short file)", 349, 0.5, [1], 7))
        # Six 1-s tones one after the other: the tone heard tells the position in the track.
        # Its name carries a line break, as a name from the network may.
        steps_ogg = make_steps(self.cache_dir, STEP_FREQS, 1)
        steps_file = AudioFile(self._bytes(20), 1, self._bytes(16), steps_ogg, STEP_FREQS[0], self.iv)
        self.files[steps_file.file_id] = steps_file
        self._add(Item("steps", "track", self._gid(), "Steps\n1000-2250 Hz", 6000, [steps_file],
                       artists=[artist_a], album=album2, number=8, disc_number=1))
        # Bare: no album (so no cover), no artist, no number or disc number; a name in
        # non-ASCII UTF-8 longer than the current-track record holds. Mono, 22.05 kHz.
        self._add(track("bare", BARE_NAME, 622, 3, [1], None, artists=[], album=None, disc=None,
                        restrictions=[{"allowed": "SE" + self.country + "FI"}],
                        rate=22050, channels=1))
        # Names, artist and album all longer than the record's fields, in UTF-8 of two, three
        # and four bytes per character. 48 kHz stereo.
        long_album = {"gid": self._gid(), "name": LONG_ALBUM, "cover": self._image((90, 90, 20))}
        self._add(track("longnames", LONG_NAME, 932, 3, [1], 9,
                        artists=[(self._gid(), LONG_ARTIST), artist_b], album=long_album,
                        rate=48000))
        log.info("catalogue: %d items, %d files, %d images", len(self.items), len(self.files),
                 len(self.images))

    def add_recording(self, key, name, ogg, duration_ms, fmt=1):
        """Adds a track made of the given Ogg Vorbis bytes (a benchmark's own recording, say);
        it is served like every other track. Returns the item."""
        f = AudioFile(self._bytes(20), fmt, self._bytes(16), ogg, 0, self.iv)
        self.files[f.file_id] = f
        return self._add(Item(key, "track", self._gid(), name, int(duration_ms), [f], number=1,
                              disc_number=1))

    # -- the position catalogue ---------------------------------------------------------------
    def add_position_tracks(self):
        """Adds the tracks "pos0" to "pos9" (once) and returns them: 4 to 8 s long, every second
        of every track its own tone (position_freq), so a short piece of the sound tells which
        track and which second is playing. Several are mono or at other sample rates. Their
        ids and keys come from a generator of their own, so the rest of the catalogue stays as
        it was."""
        if "pos0" in self.items:
            return [self.items["pos%d" % t] for t in range(POSITION_TRACKS)]
        rng, self._rng = self._rng, random.Random(0x5E1F)
        try:
            out = []
            for t in range(POSITION_TRACKS):
                rate, channels = POSITION_LAYOUTS[t % len(POSITION_LAYOUTS)]
                seconds = position_seconds(t)
                ogg = make_steps(self.cache_dir, [position_freq(t, s) for s in range(seconds)], 1,
                                 rate=rate, channels=channels)
                f = AudioFile(self._bytes(20), 1, self._bytes(16), ogg, position_freq(t, 0), self.iv)
                self.files[f.file_id] = f
                item = Item("pos%d" % t, "track", self._gid(), "Position %d" % t, seconds * 1000, [f],
                            artists=[(bytes([0x11]) * 16, "Position Generator")], number=t + 1, disc_number=1)
                out.append(self._add(item))
            return out
        finally:
            self._rng = rng

    # -- lookups -----------------------------------------------------------------------------
    def item(self, key):
        return self.items[key]

    def by_gid(self, gid):
        """The item with exactly these id bytes: ids are kept in their shortest big-endian
        form, so the same value with a leading zero byte is another, unknown id."""
        return self._by_gid.get(bytes(gid))

    def by_hex(self, hex_id):
        try:
            return self.by_gid(bytes.fromhex(hex_id))
        except ValueError:
            return None

    def file(self, file_id):
        return self.files.get(bytes(file_id))

    def owner_of(self, file_id):
        for item in self.items.values():
            if any(f.file_id == file_id for f in item.files):
                return item
        return None

    def playlist(self):
        """The playable tracks in a sensible playing order."""
        return [self.items[k] for k in ("a440", "c523", "e659", "restricted", "a880")]

    def info(self):
        return {k: v.info() for k, v in self.items.items()}

    # -- metadata messages -------------------------------------------------------------------
    def metadata(self, schemas, item):
        """The encoded Track or Episode message of an item."""
        if item.kind == "episode":
            msg = schemas.Episode()
            msg.gid = item.gid
            msg.name = item.name
            msg.duration = item.duration_ms
            for f in item.files:
                msg.audio.add(file_id=f.file_id, format=f.format)
            if item.number is not None:
                msg.number = item.number
            if item.cover:
                msg.cover_group.image.add(file_id=item.cover)
            for r in item.restrictions:
                _restriction(msg.restriction.add(), r)
            for sub in list(msg.audio) + [msg]:
                _with_unknown_fields(sub, 90)
            return msg.SerializeToString()
        return self._track_msg(schemas, item).SerializeToString()

    def _track_msg(self, schemas, item, nested=False):
        msg = schemas.Track()
        msg.gid = item.gid
        msg.name = item.name
        if item.album:
            msg.album.gid = item.album["gid"]
            msg.album.name = item.album["name"]
            msg.album.cover_group.image.add(file_id=item.album["cover"])
        for gid, name in item.artists:
            msg.artist.add(gid=gid, name=name)
        if item.number is not None:
            msg.number = item.number
        if item.disc_number is not None:
            msg.disc_number = item.disc_number
        msg.duration = item.duration_ms
        for r in item.restrictions:
            _restriction(msg.restriction.add(), r)
        for f in item.files:
            msg.file.add(file_id=f.file_id, format=f.format)
        if not nested:
            for alt in item.alternatives:
                msg.alternative.append(self._track_msg(schemas, alt, nested=True))
        # Fields the schema does not know, at the top and inside the parts.
        subs = list(msg.artist) + list(msg.file) + list(msg.restriction)
        if msg.HasField("album"):
            subs += [msg.album, msg.album.cover_group] + list(msg.album.cover_group.image)
        for sub in subs + [msg]:
            _with_unknown_fields(sub, 20)
        return msg


def _with_unknown_fields(msg, number):
    """Adds fields the schema does not know (every wire type a decoder must skip) to msg:
    what a newer service sends and an older reader must step over."""
    raw = b""
    for n, wt, body in ((number, 0, b"\x96\x01"), (number + 1, 2, b"\x0aunknown\xff"),
                        (number + 2, 5, b"\x01\x02\x03\x04"), (number + 3, 1, bytes(range(8)))):
        key = (n << 3) | wt
        tag = b""
        while True:
            b7 = key & 0x7F
            key >>= 7
            tag += bytes([b7 | (0x80 if key else 0)])
            if not key:
                break
        raw += tag + (bytes([len(body)]) + body if wt == 2 else body)
    msg.MergeFromString(raw)
    return msg


def _restriction(msg, r):
    if "allowed" in r:
        msg.countries_allowed = r["allowed"]
    if "forbidden" in r:
        msg.countries_forbidden = r["forbidden"]
