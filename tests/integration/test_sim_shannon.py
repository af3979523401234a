"""The simulator's Shannon cipher against the shared reference vectors."""

import json
import os

import pytest

import testlib
from velora_sim.shannon import Shannon

VECTORS = json.load(open(os.path.join(testlib.SOURCE_DIR, "tests", "data",
                                      "shannon-vectors.json")))


def _run(cipher_fn, data, splits):
    out, pos = b"", 0
    for n in splits:
        out += cipher_fn(data[pos:pos + n])
        pos += n
    return out


@pytest.mark.parametrize("case", VECTORS["cases"], ids=lambda c: c["name"][:40])
def test_cases_encrypt_and_decrypt(case):
    key, nonce = bytes.fromhex(case["key"]), bytes.fromhex(case["nonce"])
    pt, ct = bytes.fromhex(case["plaintext"]), bytes.fromhex(case["ciphertext"])
    splits = case.get("splits", [len(pt)])
    enc = Shannon(key)
    enc.nonce(nonce)
    assert _run(enc.encrypt, pt, splits) == ct
    assert enc.finish(4).hex() == case["mac4"]
    dec = Shannon(key)
    dec.nonce(nonce)
    assert _run(dec.decrypt, ct, splits) == pt
    assert dec.finish(4).hex() == case["mac4"]


def test_connection_packets_with_counter_nonce():
    conn = VECTORS["connection"]
    send, recv = Shannon(bytes.fromhex(conn["key"])), Shannon(bytes.fromhex(conn["key"]))
    send.nonce_counter(0)
    recv.nonce_counter(0)
    for i, pkt in enumerate(conn["packets"]):
        assert send.encrypt(bytes.fromhex(pkt["plaintext"])).hex() == pkt["ciphertext"]
        assert send.finish(4).hex() == pkt["mac4"]
        assert recv.decrypt(bytes.fromhex(pkt["ciphertext"])).hex() == pkt["plaintext"]
        assert recv.finish(4).hex() == pkt["mac4"]
        send.nonce_counter(i + 1)
        recv.nonce_counter(i + 1)
