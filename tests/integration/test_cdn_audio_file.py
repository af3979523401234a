"""The content file (head, tail, moving chunk over one connection, AES-CTR from the content IV)
against the simulator's content network, with seeks and with broken answers."""
import os

import pytest

from audio_env import AUDIO_PROBE, HEADER, AudioProbe, Simulator
from velora_sim.catalogue import AudioFile
from velora_sim.httpd import Response

pytestmark = pytest.mark.skipif(not AUDIO_PROBE or not os.path.exists(AUDIO_PROBE),
                                reason="audio probe not built")


@pytest.fixture(scope="module")
def sim():
    s = Simulator(ping_interval=0)
    s.start()
    try:
        yield s
    finally:
        s.stop()


@pytest.fixture
def probe(sim):
    p = AudioProbe(sim)
    try:
        yield p
    finally:
        sim.cdn.handler = sim.cdn_handler
        status, err = p.close()
        assert status == 0, "\n".join(err[-40:])


def plain(f):
    """What the reader must deliver: the decrypted stored file after its header."""
    return f.plain[HEADER:]


def open_file(probe, sim, f):
    url = sim.cdn_handler.issue_url(f.file_id)
    m = probe.call("open %s %s" % (url, f.key.hex()), r"^@ open (\d) size=(\d+)")
    return m.group(1) == "1", int(m.group(2))


def read(probe, tmp_path, count, name="out"):
    path = tmp_path / name
    if path.exists():
        path.unlink()
    m = probe.call("read %d %s" % (count, path), r"^@ read (\d+) pos=(\d+)")
    data = path.read_bytes() if path.exists() else b""
    assert len(data) == int(m.group(1))
    return data, int(m.group(2))


def seek(probe, position):
    probe.call("seek %d" % position, r"^@ seek")


def ranges_since(sim, mark):
    return [dict((k.lower(), v) for k, v in r["headers"]).get("range")
            for r in sim.cdn.requests.items()[mark:]]


def test_reads_with_seeks_return_the_plaintext_over_one_connection(sim, probe, tmp_path):
    f = sim.catalogue.item("a880").file(1)
    expected = plain(f)
    total = len(f.stored)
    mark = sim.cdn.requests.mark()
    ok, size = open_file(probe, sim, f)
    assert ok and size == total - HEADER
    tail_start = (total - 12288) // 16 * 16
    assert ranges_since(sim, mark) == ["bytes=0-8191", "bytes=-%d" % (total - tail_start)]



    # Seek forward: the first fetch starts 4096 bytes early, the next ones do not.
    before = sim.cdn.requests.mark()
    seek(probe, 60000)
    data, _ = read(probe, tmp_path, 25000)
    assert data == expected[60000:85000]
    start = (60000 + HEADER - 4096) // 16 * 16
    got = ranges_since(sim, before)
    assert got[0] == "bytes=%d-%d" % (start, start + 20479)
    assert got[1] == "bytes=%d-%d" % (start + 20480, start + 2 * 20480 - 1)

    # Seek back into the head, then into the tail and past the end.
    seek(probe, 100)
    data, _ = read(probe, tmp_path, 3000)
    assert data == expected[100:3100]
    seek(probe, size - 3000)
    data, pos = read(probe, tmp_path, 5000)
    assert data == expected[size - 3000:] and pos == size
    data, _ = read(probe, tmp_path, 1024)
    assert data == b""
    probe.log.wait(r"HIT EOF! pos=%d >= total=%d" % (size, size))

    records = sim.cdn.requests.items()[mark:]
    assert len({r["conn"] for r in records}) == 1
    assert [r["status"] for r in records] == [206] * len(records)
    sim.assert_clean()


def test_expired_url_fails_the_open_and_later_reads(sim, probe, tmp_path):
    f = sim.catalogue.item("a440").file(1)
    url = sim.cdn_handler.issue_url(f.file_id)
    sim.cdn_handler.expire_all()
    m = probe.call("open %s %s" % (url, f.key.hex()), r"^@ open (\d) size=(\d+)")
    assert m.groups() == ("0", "0")
    probe.log.wait(r"Failed to open HTTP stream to CDN \(possibly expired URL\)")

    # Expired while reading: the read stops early with correct bytes only; never a wrapped size.
    ok, size = open_file(probe, sim, f)
    assert ok
    data, _ = read(probe, tmp_path, 8000)
    sim.cdn_handler.expire_all()
    more, _ = read(probe, tmp_path, 20000, "more")
    assert data == plain(f)[:8000] and more == b""
    probe.log.wait(r"CDN returned empty content, possible expired URL")
    again, _ = read(probe, tmp_path, 1024, "again")
    assert again == b""


def faulty(sim, fault):
    """Content network whose answers are altered by fault(request, response) -> response."""
    def handler(req):
        return fault(req, sim.cdn_handler(req))
    sim.cdn.handler = handler


def is_chunk(req):
    rng = dict((k.lower(), v) for k, v in req.headers).get("range", "")
    return rng.startswith("bytes=") and not rng.startswith("bytes=0-") and not rng.startswith("bytes=-")


@pytest.mark.parametrize("fault", ["ignore_range", "cut_body", "other_total", "oversized"])
def test_broken_chunk_answers_never_yield_wrong_bytes(sim, probe, tmp_path, fault):
    f = sim.catalogue.item("a880").file(1)
    total = len(f.stored)

    def alter(req, resp):
        if not is_chunk(req) or resp.status != 206:
            return resp
        first = int(dict(resp.headers)["Content-Range"].split()[1].split("-")[0])
        if fault == "other_total":
            last = first + len(resp.body) - 1
            return Response(206, resp.body, content_type="application/octet-stream",
                            headers=[("Content-Range", "bytes %d-%d/%d" % (first, last, total + 16))])
        # A range longer than the chunk buffer.
        body = f.stored[first:first + 30000]
        return Response(206, body, content_type="application/octet-stream",
                        headers=[("Content-Range", "bytes %d-%d/%d" % (first, first + len(body) - 1, total))])

    ok, _ = open_file(probe, sim, f)
    assert ok
    if fault == "ignore_range":
        sim.cdn_ignore_range(count=1)
    elif fault == "cut_body":
        sim.cdn_drop_mid_body(count=1)
    else:
        faulty(sim, alter)
    data, pos = read(probe, tmp_path, 40000)
    assert data == plain(f)[:len(data)] and pos == len(data)
    assert len(data) < 40000
    # The connection is given up: a later read fails too instead of reading a stale body.
    more, _ = read(probe, tmp_path, 4096, "more")
    assert more == b""
    sim.clear_faults()


@pytest.mark.parametrize("fault", ["ignore_range", "no_content_range"])
def test_open_refuses_answers_that_are_not_ranges(sim, probe, fault):
    f = sim.catalogue.item("a440").file(1)
    if fault == "ignore_range":
        sim.cdn_ignore_range(count=1)
    else:
        faulty(sim, lambda req, resp: Response(206, resp.body, content_type="application/octet-stream"))
    ok, size = open_file(probe, sim, f)
    assert not ok and size == 0
    sim.clear_faults()


def test_file_shorter_than_head_and_tail_is_read_whole(sim, probe, tmp_path):
    f = sim.catalogue.item("tiny").file(1)
    assert len(f.stored) < 8192 + 12288
    ok, size = open_file(probe, sim, f)
    assert ok and size == len(f.stored) - HEADER
    data, pos = read(probe, tmp_path, size + 4096)
    assert data == plain(f) and pos == size
    seek(probe, size // 2)
    data, _ = read(probe, tmp_path, 2048, "mid")
    assert data == plain(f)[size // 2:size // 2 + 2048]


@pytest.mark.parametrize("stored_size", [100, 5000, 10000, 20000])
def test_synthetic_short_files(sim, probe, tmp_path, stored_size):
    base = sim.catalogue.item("a440").file(1)
    # A file of the content format with a short body (ogg bytes are not decoded here).
    body = bytes((i * 7) & 0xFF for i in range(max(0, stored_size - HEADER)))
    f = AudioFile(os.urandom(20), 1, os.urandom(16), body, 0, sim.catalogue.iv)
    if stored_size < HEADER:
        f.plain = f.plain[:stored_size]
        from velora_sim.crypto import aes_ctr_at
        f.stored = aes_ctr_at(f.key, sim.catalogue.iv, 0, f.plain)
    sim.catalogue.files[f.file_id] = f
    try:
        ok, size = open_file(probe, sim, f)
        if stored_size <= HEADER:
            assert not ok
            return
        assert ok and size == stored_size - HEADER
        data, pos = read(probe, tmp_path, size + 4096)
        assert data == plain(f) and pos == size
        seek(probe, size // 2)
        data, _ = read(probe, tmp_path, 2048, "mid")
        assert data == plain(f)[size // 2:size // 2 + 2048]
    finally:
        del sim.catalogue.files[f.file_id]
