"""The controller app's credentials hand-over, decoded by a separate implementation of the
device side written here: a plain HTTP endpoint that serves the information document and
decodes the posted blob in both stages."""

import base64
import hashlib
import hmac
import http.server
import json
import os
import threading
import urllib.parse

import pytest
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import testlib  # noqa: F401  (puts the simulator on the import path)
from velora_sim.controller import ControllerApp, default_blob_username
from velora_sim.crypto import DH_PRIME

DEVICE_ID = "142137fd329622137a1490160000001234567890"


def _h(key, msg):
    return hmac.new(key, msg, hashlib.sha1).digest()


def device_decode(private, form, device_id):
    """What the device does with a credentials POST; returns (username, type, data, name
    stored in the blob, record length) or None."""
    client_key = base64.b64decode(form.get("clientKey", ""))
    shared = pow(int.from_bytes(client_key, "big"), private, DH_PRIME).to_bytes(96, "big")
    blob = base64.b64decode(form["blob"])
    if len(blob) < 36:
        return None
    iv, enc, mac = blob[:16], blob[16:-20], blob[-20:]
    base = hashlib.sha1(shared).digest()[:16]
    if _h(_h(base, b"checksum"), enc) != mac:
        return None
    dec = Cipher(algorithms.AES(_h(base, b"encryption")[:16]), modes.CTR(iv)).decryptor()
    data = bytearray(base64.b64decode(dec.update(enc) + dec.finalize()))
    user = form["userName"]
    derived = hashlib.pbkdf2_hmac("sha1", hashlib.sha1(device_id.encode()).digest(),
                                  user.encode(), 256, 20)
    key = hashlib.sha1(derived).digest() + b"\x00\x00\x00\x14"
    whole = len(data) // 16 * 16
    ecb = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    data[:whole] = ecb.update(bytes(data[:whole])) + ecb.finalize()
    for i in range(len(data) - 1, 15, -1):
        data[i] ^= data[i - 16]
    pos = 1

    def read_int():
        nonlocal pos
        b0 = data[pos]
        if b0 < 0x80:
            pos += 1
            return b0
        pos += 2
        return (b0 & 0x7F) | (data[pos - 1] << 7)
    n = read_int()
    stored = bytes(data[pos:pos + n]).decode()
    pos += n + 1
    auth_type = read_int()
    pos += 1
    m = read_int()
    if pos + m > len(data):
        return None
    return user, auth_type, bytes(data[pos:pos + m]), stored, len(data)


@pytest.fixture(scope="module")
def device():
    private = int.from_bytes(os.urandom(95), "big") + 2
    public = pow(2, private, DH_PRIME).to_bytes(96, "big")
    state = {"decoded": [], "raw_bodies": []}

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            body = json.dumps({"status": 101, "deviceID": DEVICE_ID,
                               "publicKey": base64.b64encode(public).decode()}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_POST(self):
            raw = self.rfile.read(int(self.headers["Content-Length"]))
            state["raw_bodies"].append(raw)
            form = dict(urllib.parse.parse_qsl(raw.decode()))
            state["decoded"].append(device_decode(private, form, DEVICE_ID))
            body = b'{"status":101,"spotifyError":0,"statusString":"ERROR-OK"}'
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    try:
        yield srv.server_address[1], state
    finally:
        srv.shutdown()
        srv.server_close()
        t.join(5)


@pytest.mark.parametrize("user, auth_type, data, pad, blob_user", [
    ("simuser", 1, bytes(range(48)), True, None),
    ("someone@example", 3, os.urandom(200), True, None),   # two-byte length in the record
    ("x", 1, os.urandom(5), False, None),                  # trailing partial block stays plain
    ("user+with/odd=chars", 0, b"\xfb\xff" * 40, True, None),  # '+' and '/' survive the form
    ("simuser", 1, os.urandom(64), False, "Sim.User@other" + "x" * 130),  # another, long name
])
def test_device_decodes_hand_over(device, user, auth_type, data, pad, blob_user):
    port, state = device
    ctl = ControllerApp(host="127.0.0.1", port=port)
    rec = ctl.hand_over(username=user, auth_type=auth_type, auth_data=data, pad=pad,
                        blob_username=blob_user)
    assert rec["status"] == 200 and rec["json"]["statusString"] == "ERROR-OK"
    assert state["decoded"][-1][:4] == (user, auth_type, data, blob_user or default_blob_username(user))


def test_default_hand_over_ends_in_a_partial_block(device):
    port, state = device
    ctl = ControllerApp(host="127.0.0.1", port=port)
    ctl.hand_over(username="simuser", auth_type=1, auth_data=os.urandom(64))
    assert state["decoded"][-1][4] % 16 != 0
    assert b"+" not in state["raw_bodies"][-1].split(b"&blob=")[1].split(b"&")[0]


def test_tampered_blob_is_rejected(device):
    port, state = device
    ctl = ControllerApp(host="127.0.0.1", port=port)
    fields = dict(ctl.login_form("simuser", 1, b"secret-bytes"))
    blob = bytearray(base64.b64decode(fields["blob"]))
    blob[20] ^= 1
    fields["blob"] = base64.b64encode(bytes(blob)).decode()
    ctl.post_form(list(fields.items()))
    assert state["decoded"][-1] is None
