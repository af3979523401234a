"""Shannon stream cipher with MAC, as used on the encrypted access-point connection.

One instance per direction: key() once per connection, nonce() before every packet,
encrypt()/decrypt() over header and payload, finish() for the 4-byte MAC.
"""

_N = 16
_INITKONST = 0x6996C53A
_KEYP = 13
_MASK = 0xFFFFFFFF


def _rotl(w, r):
    return ((w << r) | (w >> (32 - r))) & _MASK


def _sbox1(w):
    w ^= _rotl(w, 5) | _rotl(w, 7)
    w ^= _rotl(w, 19) | _rotl(w, 22)
    return w


def _sbox2(w):
    w ^= _rotl(w, 7) | _rotl(w, 22)
    w ^= _rotl(w, 5) | _rotl(w, 19)
    return w


class Shannon:
    def __init__(self, key=None):
        self._r = [0] * _N
        self._crc = [0] * _N
        self._init_r = [0] * _N
        self._konst = _INITKONST
        self._sbuf = 0
        self._mbuf = 0
        self._nbuf = 0
        if key is not None:
            self.key(key)

    # -- internals -------------------------------------------------------------------------
    def _cycle(self):
        r = self._r
        t = r[12] ^ r[13] ^ self._konst
        t = _sbox1(t) ^ _rotl(r[0], 1)
        del r[0]
        r.append(t)
        t = _sbox2(r[2] ^ r[15])
        r[0] ^= t
        self._sbuf = t ^ r[8] ^ r[12]

    def _macfunc(self, word):
        c = self._crc
        t = c[0] ^ c[2] ^ c[15] ^ word
        del c[0]
        c.append(t)
        self._r[_KEYP] ^= word

    def _diffuse(self):
        for _ in range(_N):
            self._cycle()

    def _loadkey(self, key):
        key = bytes(key)
        whole = len(key) & ~3
        for i in range(0, whole, 4):
            self._r[_KEYP] ^= int.from_bytes(key[i:i + 4], "little")
            self._cycle()
        if whole < len(key):
            self._r[_KEYP] ^= int.from_bytes(key[whole:].ljust(4, b"\0"), "little")
            self._cycle()
        self._r[_KEYP] ^= len(key) & _MASK
        self._cycle()
        self._crc = list(self._r)
        self._diffuse()
        self._r = [a ^ b for a, b in zip(self._r, self._crc)]

    # -- interface -------------------------------------------------------------------------
    def key(self, key):
        self._r = [1, 1] + [0] * (_N - 2)
        for i in range(2, _N):
            self._r[i] = (self._r[i - 1] + self._r[i - 2]) & _MASK
        self._konst = _INITKONST
        self._loadkey(key)
        self._konst = self._r[0]
        self._init_r = list(self._r)
        self._nbuf = 0

    def nonce(self, nonce):
        self._r = list(self._init_r)
        self._konst = _INITKONST
        self._loadkey(nonce)
        self._konst = self._r[0]
        self._nbuf = 0

    def nonce_counter(self, n):
        """Loads the packet counter n as a 4-byte big-endian nonce."""
        self.nonce((n & _MASK).to_bytes(4, "big"))

    def _xcrypt(self, data, decrypting):
        buf = bytearray(data)
        n = len(buf)
        pos = 0
        if self._nbuf != 0:
            while self._nbuf != 0 and pos < n:
                shift = 32 - self._nbuf
                if decrypting:
                    buf[pos] ^= (self._sbuf >> shift) & 0xFF
                    self._mbuf ^= buf[pos] << shift
                else:
                    self._mbuf ^= buf[pos] << shift
                    buf[pos] ^= (self._sbuf >> shift) & 0xFF
                pos += 1
                self._nbuf -= 8
            if self._nbuf != 0:
                return bytes(buf)
            self._macfunc(self._mbuf & _MASK)
        end = pos + ((n - pos) & ~3)
        while pos < end:
            self._cycle()
            w = int.from_bytes(buf[pos:pos + 4], "little")
            if decrypting:
                w ^= self._sbuf
                self._macfunc(w)
            else:
                self._macfunc(w)
                w ^= self._sbuf
            buf[pos:pos + 4] = w.to_bytes(4, "little")
            pos += 4
        if pos < n:
            self._cycle()
            self._mbuf = 0
            self._nbuf = 32
            while self._nbuf != 0 and pos < n:
                shift = 32 - self._nbuf
                if decrypting:
                    buf[pos] ^= (self._sbuf >> shift) & 0xFF
                    self._mbuf ^= buf[pos] << shift
                else:
                    self._mbuf ^= buf[pos] << shift
                    buf[pos] ^= (self._sbuf >> shift) & 0xFF
                pos += 1
                self._nbuf -= 8
        return bytes(buf)

    def encrypt(self, data):
        return self._xcrypt(data, False)

    def decrypt(self, data):
        return self._xcrypt(data, True)

    def finish(self, n=4):
        if self._nbuf != 0:
            self._macfunc(self._mbuf & _MASK)
        self._cycle()
        self._r[_KEYP] ^= (_INITKONST ^ (self._nbuf << 3)) & _MASK
        self._nbuf = 0
        self._r = [a ^ b for a, b in zip(self._r, self._crc)]
        self._diffuse()
        out = bytearray()
        while len(out) < n:
            self._cycle()
            out += self._sbuf.to_bytes(4, "little")
        return bytes(out[:n])
