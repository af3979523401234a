"""Smoke test of the simulator's HTTPS services, settings file, bundle and catalogue, with real
TLS clients (Python's ssl against the test CA, ffprobe on the decrypted audio)."""

import http.client
import json
import os
import re
import socket
import ssl
import stat
import struct
import subprocess
import urllib.parse

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import testlib  # noqa: F401  (puts the simulator on the import path)
from velora_sim import Simulator


@pytest.fixture(scope="module")
def sim():
    with Simulator(ping_interval=None) as s:
        yield s


def conn(sim, url):
    u = urllib.parse.urlsplit(url)
    ctx = ssl.create_default_context(cafile=sim.ca_pem_path)
    return http.client.HTTPSConnection(u.hostname, u.port, context=ctx, timeout=10)


def request(sim, url, method="GET", body=None, headers=None, c=None):
    own = c is None
    c = c or conn(sim, url)
    u = urllib.parse.urlsplit(url)
    c.request(method, u.path + ("?" + u.query if u.query else ""), body=body,
              headers=headers or {})
    r = c.getresponse()
    data = r.read()
    if own:
        c.close()
    return r, data


def get_token(sim, secret=None):
    body = "grant_type=client_credentials&client_id=%s&client_secret=%s" % (
        sim.client_id, secret or sim.client_secret)
    r, data = request(sim, sim.settings["token_url"] + "/api/token", "POST", body,
                      {"Content-Type": "application/x-www-form-urlencoded"})
    return json.loads(data)


def decrypt(sim, f, offset, data):
    counter = (int.from_bytes(bytes.fromhex(sim.content_iv), "big") + offset // 16) % (1 << 128)
    d = Cipher(algorithms.AES(f.key), modes.CTR(counter.to_bytes(16, "big"))).decryptor()
    return d.update(data) + d.finalize()


def test_settings_file_and_bundle(sim):
    assert stat.S_IMODE(os.stat(sim.settings_path).st_mode) == 0o600
    values = dict(line.split(" = ", 1) for line in open(sim.settings_path).read().splitlines()
                  if line and not line.startswith("#"))
    assert set(values) == {"ap_resolver_url", "token_url", "web_api_url", "image_url",
                           "cert_bundle", "content_iv", "client_id", "client_secret"}
    for key in ("client_id", "client_secret"):
        assert re.fullmatch("[0-9a-f]{32}", values[key])
    assert re.fullmatch("[0-9a-fA-F]{32}", values["content_iv"])
    for key in ("ap_resolver_url", "token_url", "web_api_url", "image_url"):
        assert re.fullmatch(r"https://127\.0\.0\.1:\d+", values[key])
    # Bundle: many roots sorted by name, among them the one whose name is the issuer of the
    # served intermediate, byte for byte, and whose key verifies it; the intermediate's key
    # verifies the leaf.
    from velora_sim.tls import OTHER_ROOTS, parse_bundle
    entries = parse_bundle(open(values["cert_bundle"], "rb").read())
    assert len(entries) == 1 + OTHER_ROOTS and [n for n, _ in entries] == sorted(n for n, _ in entries)
    served = ssl.get_server_certificate(("127.0.0.1", sim.cdn.port), ca_certs=sim.ca_pem_path)
    leaf = x509.load_pem_x509_certificate(served.encode())
    inter = sim.ca.intermediate_cert
    assert leaf.issuer == inter.subject and inter.issuer != inter.subject
    inter.public_key().verify(leaf.signature, leaf.tbs_certificate_bytes,
                              ec.ECDSA(leaf.signature_hash_algorithm))
    keys = [k for n, k in entries if n == inter.issuer.public_bytes()]
    assert len(keys) == 1
    serialization.load_der_public_key(keys[0]).verify(
        inter.signature, inter.tbs_certificate_bytes, ec.ECDSA(inter.signature_hash_algorithm))
    sans = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
    assert {"localhost", "127.0.0.1"} <= set(sans.get_values_for_type(x509.DNSName))


def test_resolver_and_empty_list_fault(sim):
    r, data = request(sim, sim.settings["ap_resolver_url"] + "/")
    # Several access points, host names among them; the first is the simulator's.
    ap_list = json.loads(data)["ap_list"]
    assert ap_list[0] == "localhost:%d" % sim.ap.port and len(ap_list) > 2
    assert all(":" in a and not a.split(":")[0].replace(".", "").isdigit() for a in ap_list)
    sim.empty_resolver(count=1)
    assert json.loads(request(sim, sim.settings["ap_resolver_url"] + "/")[1]) == {"ap_list": []}
    assert json.loads(request(sim, sim.settings["ap_resolver_url"] + "/")[1])["ap_list"]


def test_token_and_storage_resolve(sim):
    ok = get_token(sim)
    assert ok["access_token"] and ok["expires_in"] > 0 and "error" not in ok
    assert "error" in get_token(sim, secret="0" * 32)
    sim.token_error()
    assert get_token(sim)["error"] == "invalid_client"
    f = sim.catalogue.item("a440").file(1)
    path = "/v1/storage-resolve/files/audio/interactive/%s?alt=json&product=9" % f.hex
    url = sim.settings["web_api_url"] + path
    r, data = request(sim, url, headers={"Authorization": "Bearer " + ok["access_token"]})
    urls = json.loads(data)["cdnurl"]
    assert r.status == 200 and urls[0].startswith("https://localhost:%d/audio/%s" % (sim.cdn.port, f.hex))
    assert urls[1].startswith(sim.cdn.base_url + "/audio/" + f.hex) and len(set(urls)) == len(urls) == 3
    for u in urls:
        assert request(sim, u, headers={"Range": "bytes=0-15"})[0].status == 206
    for bad in ({}, {"Authorization": "Bearer nope"}):
        r, data = request(sim, url, headers=bad)
        assert r.status == 401 and "cdnurl" not in json.loads(data)


def test_content_ranges_on_one_connection_and_expiry(sim):
    token = get_token(sim)["access_token"]
    f = sim.catalogue.item("a880").file(1)
    url = sim.settings["web_api_url"] + \
        "/v1/storage-resolve/files/audio/interactive/%s?alt=json&product=9" % f.hex
    cdn_url = json.loads(request(sim, url, headers={"Authorization": "Bearer " + token})[1])[
        "cdnurl"][0]
    total = len(f.stored)
    mark = sim.cdn.requests.mark()
    c = conn(sim, cdn_url)
    cases = [("bytes=0-8191", 0, 8191),
             ("bytes=-12288", total - 12288, total - 1),
             ("bytes=40000-60479", 40000, 60479),
             ("bytes=%d-" % (total - 100), total - 100, total - 1)]
    for rng, first, last in cases:
        r, data = request(sim, cdn_url, headers={"Range": rng}, c=c)
        assert r.status == 206
        assert r.getheader("Content-Range") == "bytes %d-%d/%d" % (first, last, total)
        assert int(r.getheader("Content-Length")) == last - first + 1 == len(data)
        aligned = first // 16 * 16
        plain = decrypt(sim, f, aligned, f.stored[aligned:first] + data)[first - aligned:]
        assert plain == f.plain[first:last + 1]
    c.close()
    recs = sim.cdn.requests.items()[mark:]
    assert len({r["conn"] for r in recs}) == 1
    assert [r["conn_request"] for r in recs] == [1, 2, 3, 4]
    sim.expire_content_urls()
    r, data = request(sim, cdn_url, headers={"Range": "bytes=0-15"})
    assert r.status == 403 and data.startswith(b"<html>") and r.getheader("Connection") == "close"
    assert int(r.getheader("Content-Length")) == len(data)


def raw_exchange(sim, url, requests):
    """Writes raw requests on one TLS connection, each after the answer to the one before;
    returns the raw answer heads and whether the service closed the connection after the last."""
    u = urllib.parse.urlsplit(url)
    ctx = ssl.create_default_context(cafile=sim.ca_pem_path)
    heads = []
    with socket.create_connection((u.hostname, u.port), timeout=10) as raw, \
            ctx.wrap_socket(raw, server_hostname=u.hostname) as s:
        buf = b""
        for r in requests:
            try:
                s.sendall(r)
            except OSError:
                return heads, True
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    return heads, True
                buf += chunk
            head, buf = buf.split(b"\r\n\r\n", 1)
            heads.append(head)
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            while len(buf) < length:
                buf += s.recv(65536)
            buf = buf[length:]
        try:
            return heads, s.recv(1) == b""
        except OSError:
            return heads, True


def test_answer_heads_are_full_and_connections_capped(sim):
    """Every answer head carries 32 headers in about 1380 bytes, names in varying case; the
    fourth answer on a connection says Connection: close and the connection ends; a request
    without Host is refused with 400."""
    url = sim.settings["ap_resolver_url"] + "/"
    get = b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"
    heads, closed = raw_exchange(sim, url, [get] * 6)
    assert len(heads) == 4 and closed
    names = []
    for head in heads:
        lines = head.split(b"\r\n")[1:]
        assert len(lines) == 32 and 1300 < len(head) + 4 <= 1400
        names.append([ln.split(b":")[0] for ln in lines if ln.lower().startswith(b"content-length")][0])
    assert len(set(names)) == 3
    assert b"connection: close" in heads[3].lower() and b"connection: close" not in heads[2].lower()
    mark = sim.http_refused.mark()
    heads, closed = raw_exchange(sim, url, [b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n"])
    assert heads[0].startswith(b"HTTP/1.1 400 ") and closed
    sim.http_refused.wait(since=mark, service="resolver", reason="no Host header")
    sim.http_refused.clear()


def test_catalogue_audio_and_images(sim, tmp_path):
    cat = sim.catalogue
    freqs = set()
    for f in cat.files.values():
        plain = decrypt(sim, f, 0, f.stored)
        assert len(plain) == 167 + len(f.ogg) and plain[167:171] == b"OggS"
        freqs.add(f.freq)
    assert len(freqs) == len({i.key for i in cat.items.values()})   # one tone per item
    ogg = tmp_path / "t.ogg"
    ogg.write_bytes(cat.item("c523").file(0).ogg)
    out = subprocess.run(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                          "stream=codec_name,sample_rate,channels:format=duration", str(ogg)],
                         capture_output=True, text=True, timeout=60)
    info = json.loads(out.stdout)
    st = info["streams"][0]
    assert (st["codec_name"], st["sample_rate"], st["channels"]) == ("vorbis", "44100", 2)
    assert abs(float(info["format"]["duration"]) - 4.0) < 0.05
    cover = cat.item("a440").album["cover"].hex()
    r, data = request(sim, sim.settings["image_url"] + "/image/" + cover)
    assert r.status == 200 and data.startswith(b"\x89PNG")
    assert request(sim, sim.settings["image_url"] + "/image/00ff")[0].status == 404


def resolve_url(sim, f, query="alt=json&product=9"):
    return sim.settings["web_api_url"] + \
        "/v1/storage-resolve/files/audio/interactive/%s?%s" % (f.hex, query)


@pytest.mark.parametrize("kind, body", [
    ("token", "client_id={id}&grant_type=client_credentials&client_secret={secret}"),
    ("token", "grant_type=client_credentials&client_id={id}&client_secret={secret}&scope=x"),
    ("token", "grant_type=client%5Fcredentials&client_id={id}&client_secret={secret}"),
    ("webapi", "alt=json"),
    ("webapi", "alt=json&product=8"),
    ("webapi", "product=9"),
])
def test_refused_http_requests(sim, kind, body):
    mark = sim.http_refused.mark()
    if kind == "token":
        body = body.format(id=sim.client_id, secret=sim.client_secret)
        r, data = request(sim, sim.settings["token_url"] + "/api/token", "POST", body,
                          {"Content-Type": "application/x-www-form-urlencoded"})
        assert "access_token" not in json.loads(data)
    else:
        token = get_token(sim)["access_token"]
        r, data = request(sim, resolve_url(sim, sim.catalogue.item("a440").file(1), body),
                          headers={"Authorization": "Bearer " + token})
        assert "cdnurl" not in json.loads(data)
    assert r.status == 400
    assert sim.http_refused.wait(since=mark)["service"] == kind


@pytest.mark.parametrize("kind, check", [
    ("not_json", lambda data: not data.startswith(b"{")),
    ("no_cdnurl", lambda data: "cdnurl" not in json.loads(data)),
    ("empty_cdnurl", lambda data: json.loads(data)["cdnurl"] == []),
    ("cdnurl_not_string", lambda data: json.loads(data)["cdnurl"][0] == 42),
    ("cdnurl_not_array", lambda data: isinstance(json.loads(data)["cdnurl"], str)),
])
def test_storage_resolve_faults(sim, kind, check):
    token = get_token(sim)["access_token"]
    url = resolve_url(sim, sim.catalogue.item("a440").file(1))
    sim.storage_resolve_fault(kind)
    r, data = request(sim, url, headers={"Authorization": "Bearer " + token})
    assert r.status == 200 and check(data)
    assert sim.faults.fired.last(fault="storage_resolve")["arg"] == kind
    assert "cdnurl" in json.loads(request(sim, url, headers={"Authorization": "Bearer " + token})[1])


def test_content_network_faults(sim):
    token = get_token(sim)["access_token"]
    f = sim.catalogue.item("a880").file(1)
    cdn_url = json.loads(request(sim, resolve_url(sim, f),
                                 headers={"Authorization": "Bearer " + token})[1])["cdnurl"][0]
    sim.cdn_ignore_range()
    r, data = request(sim, cdn_url, headers={"Range": "bytes=0-8191"})
    assert r.status == 200 and data == f.stored
    sim.cdn_drop_mid_body()
    with pytest.raises(http.client.IncompleteRead):
        request(sim, cdn_url, headers={"Range": "bytes=8192-28671"})
    assert sim.cdn.connections.wait(event="cut")["sent"] == 10240
    sim.refuse_connections("cdn")
    with pytest.raises((ssl.SSLError, ConnectionError)):
        request(sim, cdn_url, headers={"Range": "bytes=0-15"})
    assert sim.cdn.connections.wait(event="refused")
    # The AP connections drop at a chunk past the head, not at the head or the tail.
    sim.drop_ap_mid_track()
    for rng in ("bytes=0-8191", "bytes=-12288", "bytes=40960-61439"):
        assert request(sim, cdn_url, headers={"Range": rng})[0].status == 206
    assert sim.faults.fired.last(fault="drop_ap_mid_track")["range"] == "bytes=40960-61439"
    # A stalled chunk in the middle: half the body, then a byte a second. Held until the
    # client closes the connection; or, after `hold` seconds, the rest of the body follows.
    sim.cdn_stall_mid_body(from_offset=20000)
    assert request(sim, cdn_url, headers={"Range": "bytes=8192-28671"})[0].status == 206
    c = conn(sim, cdn_url)
    u = urllib.parse.urlsplit(cdn_url)
    c.request("GET", u.path + "?" + u.query, headers={"Range": "bytes=28672-49151"})
    r = c.getresponse()
    assert r.status == 206 and r.read(10240) == f.stored[28672:38912]
    held = sim.cdn.connections.wait(event="stall")["conn"]
    c.close()
    assert sim.cdn.connections.wait(event="stall_end", conn=held)["by"] == "client"
    sim.cdn_stall_mid_body(hold=0.5)
    r, data = request(sim, cdn_url, headers={"Range": "bytes=28672-49151"})
    assert data == f.stored[28672:49152]
    assert sim.cdn.connections.last(event="stall_end")["by"] == "server"


def test_idle_keep_alive_limit_and_short_file(sim):
    assert sim.cdn.idle_timeout >= 300            # a paused track keeps its connection
    tiny = sim.catalogue.item("tiny").file(1)
    assert len(tiny.stored) < 8192 + 12288
    token = get_token(sim)["access_token"]
    cdn_url = json.loads(request(sim, resolve_url(sim, tiny),
                                 headers={"Authorization": "Bearer " + token})[1])["cdnurl"][0]
    sim.cdn.idle_timeout = 0.2
    try:
        c = conn(sim, cdn_url)
        r, data = request(sim, cdn_url, headers={"Range": "bytes=-12288"}, c=c)
        assert r.status == 206 and data == tiny.stored     # a suffix longer than the file
        rec = sim.cdn.connections.wait(event="idle_timeout")
        c.close()
    finally:
        sim.cdn.idle_timeout = 600.0
    assert rec["requests"] == 1
