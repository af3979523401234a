"""Cryptographic building blocks of the simulated service: the Diffie-Hellman group of the
access-point handshake and the zeroconf hand-over, the handshake key derivation, the two-stage
credentials blob a controller app posts to the device, and base-62 track ids."""

import base64
import hashlib
import hmac
import os

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# 768-bit MODP group (first Oakley group, RFC 2409), generator 2.
DH_PRIME = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF", 16)
DH_GENERATOR = 2
DH_BYTES = 96

BASE62 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"


def i2b(n, length=DH_BYTES):
    return n.to_bytes(length, "big")


class DHKeyPair:
    """A Diffie-Hellman key pair over the 768-bit group; keys cross as 96 big-endian bytes."""

    def __init__(self, private=None):
        if private is None:
            private = int.from_bytes(os.urandom(DH_BYTES), "big") % (DH_PRIME - 2) + 1
        self.private = private
        self.public = pow(DH_GENERATOR, private, DH_PRIME)

    @property
    def public_bytes(self):
        return i2b(self.public)

    def shared(self, remote_public):
        if isinstance(remote_public, (bytes, bytearray)):
            remote_public = int.from_bytes(remote_public, "big")
        return i2b(pow(remote_public, self.private, DH_PRIME))


def hmac_sha1(key, msg):
    return hmac.new(bytes(key), bytes(msg), hashlib.sha1).digest()


def sha1(data):
    return hashlib.sha1(bytes(data)).digest()


def handshake_keys(shared, hello_packet, answer_packet):
    """Derives (challenge, client_send_key, client_recv_key) from the shared secret and the two
    whole plain packets of the handshake, prefix and length included."""
    data = bytes(hello_packet) + bytes(answer_packet)
    material = b"".join(hmac_sha1(shared, data + bytes([i])) for i in range(1, 6))
    challenge = hmac_sha1(material[:20], data)
    return challenge, material[20:52], material[52:84]


def aes_ctr(key, counter_block, data):
    enc = Cipher(algorithms.AES(bytes(key)), modes.CTR(bytes(counter_block))).encryptor()
    return enc.update(bytes(data)) + enc.finalize()


def aes_ctr_at(key, iv, offset, data):
    """AES-CTR over data that sits at a 16-byte aligned offset of a stream keyed from iv."""
    if offset % 16:
        raise ValueError("offset must be a multiple of 16")
    counter = (int.from_bytes(iv, "big") + offset // 16) % (1 << 128)
    return aes_ctr(key, counter.to_bytes(16, "big"), data)


def _aes_ecb_encrypt(key, data):
    enc = Cipher(algorithms.AES(bytes(key)), modes.ECB()).encryptor()
    return enc.update(bytes(data)) + enc.finalize()


# -- credentials blob --------------------------------------------------------------------------

def _blob_int(n):
    """Variable-length integer as the device reads it: one byte below 0x80, else two bytes."""
    if n < 0 or n >= 1 << 14:
        raise ValueError("blob integer out of range: %d" % n)
    if n < 0x80:
        return bytes([n])
    return bytes([(n & 0x7F) | 0x80, n >> 7])


def inner_blob(username, auth_type, auth_data):
    """The innermost credentials record: tag, user name, tag, type, tag, credential bytes."""
    user = username.encode() if isinstance(username, str) else bytes(username)
    return (b"I" + _blob_int(len(user)) + user + b"P" + _blob_int(auth_type) + b"Q"
            + _blob_int(len(auth_data)) + bytes(auth_data))


def _second_stage_key(username, device_id):
    secret = sha1(device_id.encode())
    derived = hashlib.pbkdf2_hmac("sha1", secret, username.encode(), 256, 20)
    return sha1(derived) + (20).to_bytes(4, "big")


def encrypt_second_stage(plain, username, device_id, pad=True):
    """Inverse of the device's second stage: returns base64 text of the encrypted record.

    The device decrypts whole blocks with AES-192-ECB and then, from the end downwards, XORs
    every byte from offset 16 on with the byte 16 places before it. So the record is chained
    forwards first and then encrypted block by block; a trailing partial block stays plain."""
    plain = bytes(plain)
    if pad and len(plain) % 16:
        plain += b"\0" * (16 - len(plain) % 16)
    chained = bytearray(plain)
    for i in range(16, len(chained)):
        chained[i] ^= chained[i - 16]
    whole = len(chained) // 16 * 16
    key = _second_stage_key(username, device_id)
    out = _aes_ecb_encrypt(key, bytes(chained[:whole])) + bytes(chained[whole:])
    return base64.b64encode(out)


def encrypt_first_stage(payload, shared, iv=None):
    """Wraps the payload for the device: 16-byte IV, AES-128-CTR text, HMAC-SHA1 checksum."""
    iv = os.urandom(16) if iv is None else bytes(iv)
    base_key = sha1(shared)[:16]
    checksum_key = hmac_sha1(base_key, b"checksum")
    encryption_key = hmac_sha1(base_key, b"encryption")[:16]
    encrypted = aes_ctr(encryption_key, iv, payload)
    return iv + encrypted + hmac_sha1(checksum_key, encrypted)


def build_login_blob(device_public_key, device_id, username, auth_type, auth_data,
                     client_keys=None, pad=True, blob_username=None):
    """Everything a controller app posts: returns (blob_b64, client_key_b64). The second
    stage is keyed with the form's user name; the record inside may store another name
    (blob_username)."""
    keys = client_keys or DHKeyPair()
    shared = keys.shared(device_public_key)
    second = encrypt_second_stage(inner_blob(blob_username or username, auth_type, auth_data),
                                  username, device_id, pad=pad)
    blob = encrypt_first_stage(second, shared)
    return base64.b64encode(blob).decode(), base64.b64encode(keys.public_bytes).decode()


# -- ids ---------------------------------------------------------------------------------------

def base62_encode(raw, width=22):
    n = int.from_bytes(bytes(raw), "big")
    out = ""
    while n:
        n, d = divmod(n, 62)
        out = BASE62[d] + out
    return out.rjust(width, "0")


def base62_decode(text):
    n = 0
    for ch in text:
        n = n * 62 + BASE62.index(ch)
    return n
