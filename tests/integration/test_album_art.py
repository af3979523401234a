"""Album-art downloads (the daemon's downloader, run by tests/tools/picture_tool) against the
simulator's HTTPS image host, in a temporary working directory: the picture lands under its
file name, a failing download leaves the previous picture and no partial file behind, and a
download that finishes after a newer one was started never replaces the newer picture."""
import os
import socket
import ssl
import subprocess
import threading

import pytest

import testlib
from velora_sim.simulator import Simulator

BUILD_DIR = os.environ.get("VELORA_BUILD_DIR", "")
TOOL = os.path.join(BUILD_DIR, "tests", "picture_tool") if BUILD_DIR else ""
OLD_PICTURE = b"the previous picture"

pytestmark = pytest.mark.skipif(not TOOL or not os.path.exists(TOOL), reason="picture_tool not built")


@pytest.fixture(scope="module")
def sim():
    s = Simulator(ping_interval=0)
    s.start()
    try:
        yield s
    finally:
        s.stop()


def cover(sim):
    image_id, png = next(iter(sim.catalogue.images.items()))
    return sim.settings["image_url"] + "/image/" + image_id.hex(), png


def tool_env(sim, workdir, ca_file):
    conf = workdir.parent / ("%s.conf" % workdir.name)
    sim.write_settings(str(conf), image_ca_file=ca_file)
    return dict(os.environ, VELORA_SETTINGS=str(conf))


def run_tool(sim, workdir, url, ca_file):
    env = tool_env(sim, workdir, ca_file)
    res = subprocess.run([TOOL, url], cwd=str(workdir), env=env, capture_output=True, timeout=90)
    out = res.stdout.decode(errors="replace") + res.stderr.decode(errors="replace")
    assert res.returncode == 0, out
    assert "AddressSanitizer" not in out and "runtime error:" not in out, out
    return out


@pytest.fixture
def workdir(tmp_path):
    d = tmp_path / "cwd"
    d.mkdir()
    return d


def test_cover_lands_in_the_working_directory(sim, workdir):
    url, png = cover(sim)
    (workdir / "artwork").write_bytes(OLD_PICTURE)
    out = run_tool(sim, workdir, url, sim.ca_pem_path)
    assert "@ done artwork" in out
    assert "download: %s → artwork" % url in out
    assert sorted(os.listdir(workdir)) == ["artwork"]        # no temporary file left
    assert (workdir / "artwork").read_bytes() == png


def one_shot_server(sim, reply, release=None):
    """An HTTPS server with the simulator's certificate for one request: it reads the request,
    sets its `asked` event, waits for `release` (if given, at most 30 s), sends `reply` and
    closes the connection. Returns its URL, the serving thread and the event."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sim.ca.server_pem_path, sim.ca.server_key_path)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    asked = threading.Event()

    def serve():
        try:
            conn, _ = listener.accept()
            with ctx.wrap_socket(conn, server_side=True) as tls:
                tls.settimeout(30)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    data += chunk
                asked.set()
                if release is not None:
                    release.wait(30)
                tls.sendall(reply)
        except (OSError, ssl.SSLError):
            pass
        finally:
            listener.close()

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    return "https://127.0.0.1:%d/image/cut" % listener.getsockname()[1], t, asked


def picture_reply(body):
    return (b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: %d\r\n"
            b"Connection: close\r\n\r\n" % len(body)) + body


@pytest.mark.parametrize("case", ["cut_short", "not_found", "untrusted"])
def test_failing_download_keeps_the_previous_picture(sim, workdir, case):
    url, _ = cover(sim)
    ca_file = sim.ca_pem_path
    server = None
    if case == "cut_short":
        # Announces a long body and closes the connection after a few bytes of it.
        url, server, _ = one_shot_server(
            sim, b"HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 100000\r\n\r\n"
            + b"\x89PNG" + b"\0" * 1000)
    elif case == "not_found":
        url = sim.settings["image_url"] + "/image/00ff00ff"
    else:
        ca_file = ""            # libcurl's default store does not hold the test CA
    (workdir / "artwork").write_bytes(OLD_PICTURE)
    out = run_tool(sim, workdir, url, ca_file)
    if server is not None:
        server.join(30)
    assert "@ fail artwork" in out
    assert {"cut_short": "transfer closed with", "not_found": "404",
            "untrusted": "certificate"}[case] in out, out
    assert sorted(os.listdir(workdir)) == ["artwork"]
    assert (workdir / "artwork").read_bytes() == OLD_PICTURE


def test_a_late_download_of_an_earlier_track_never_replaces_the_newer_picture(sim, workdir):
    """Track 1's cover is slow, track 2's is fast: track 1's download ends last and must not
    put the previous track's cover in place."""
    new_url, new_png = cover(sim)
    release = threading.Event()
    old_url, server, asked = one_shot_server(sim, picture_reply(b"\x89PNG the previous track's cover"),
                                             release)
    proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$@"', str(workdir), TOOL, old_url, new_url],
                        env=tool_env(sim, workdir, sim.ca_pem_path))
    try:
        assert asked.wait(30), proc.output()
        proc.wait(r"^@ done artwork$")                 # track 2's cover is in place
        assert (workdir / "artwork").read_bytes() == new_png
        release.set()
        proc.wait(r"^@ (done|fail) artwork$", count=2)
        server.join(30)
    finally:
        release.set()
        rc = proc.stop()
    out = proc.output()
    assert rc == 0, out
    assert (workdir / "artwork").read_bytes() == new_png, out
    assert "superseded: %s" % old_url in out, out
    assert sorted(os.listdir(workdir)) == ["artwork"]        # no temporary file left
