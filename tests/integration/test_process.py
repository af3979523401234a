"""The velora binary as a process: network wait, signals and settings errors."""
import os
import signal
import subprocess
import time

import pytest

VELORA = os.environ.get("VELORA_BIN", "")


def spawn_in_empty_netns(env=None):
    # A fresh network namespace holds only a loopback interface, so the daemon waits for network.
    return subprocess.Popen(["unshare", "-n", VELORA], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env or os.environ.copy())


def read_until(proc, text, timeout=20.0):
    """Reads stdout lines until one contains text; returns everything read so far."""
    seen = []
    deadline = time.monotonic() + timeout
    os.set_blocking(proc.stdout.fileno(), False)
    buf = b""
    while time.monotonic() < deadline:
        chunk = proc.stdout.read()
        if chunk:
            buf += chunk
            if text.encode() in buf:
                return buf.decode(errors="replace")
        elif proc.poll() is not None:
            break
        time.sleep(0.05)
    seen.append(buf.decode(errors="replace"))
    raise AssertionError(f"did not see {text!r} in output: {''.join(seen)!r}")


@pytest.mark.skipif(not VELORA, reason="VELORA_BIN not set")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_waits_for_network_and_stops_cleanly(tmp_path, sig):
    env = os.environ.copy()
    conf = tmp_path / "velora.conf"
    conf.write_text("device_name = Test\n")
    env["VELORA_SETTINGS"] = str(conf)
    proc = spawn_in_empty_netns(env)
    try:
        out = read_until(proc, "Waiting for Network Connection...\r")
        assert "Waiting for network connection...\n" in out
        proc.send_signal(sig)
        rest, _ = proc.communicate(timeout=20)
        assert proc.returncode == 0
        assert "exit before network ready" in out + rest.decode()
        assert "Network is OK" not in out + rest.decode()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.skipif(not VELORA, reason="VELORA_BIN not set")
@pytest.mark.parametrize("text,needle", [
    ("device_name = ok\nclient_id = nothex\n", "line 2 key 'client_id'"),
    ("what is this\n", "line 1"),
    ("volume = 3\n", "key 'volume'"),
])
def test_bad_settings_file_exits_2_with_one_line(tmp_path, text, needle):
    conf = tmp_path / "bad.conf"
    conf.write_text(text)
    env = os.environ.copy()
    env["VELORA_SETTINGS"] = str(conf)
    res = subprocess.run(["unshare", "-n", VELORA], capture_output=True, env=env, timeout=30)
    assert res.returncode == 2
    lines = res.stdout.decode().splitlines()
    assert len(lines) == 1, lines
    assert str(conf) in lines[0] and needle in lines[0]


@pytest.mark.skipif(not VELORA, reason="VELORA_BIN not set")
def test_missing_settings_file_named_by_environment(tmp_path):
    env = os.environ.copy()
    env["VELORA_SETTINGS"] = str(tmp_path / "absent.conf")
    res = subprocess.run(["unshare", "-n", VELORA], capture_output=True, env=env, timeout=30)
    assert res.returncode == 2
    assert "absent.conf" in res.stdout.decode()


@pytest.mark.skipif(not VELORA, reason="VELORA_BIN not set")
def test_secret_never_printed(tmp_path):
    secret = "0123456789abcdef0123456789abcdef"
    conf = tmp_path / "velora.conf"
    conf.write_text(f"client_id = {'f' * 32}\nclient_secret = {secret}\n")
    env = os.environ.copy()
    env["VELORA_SETTINGS"] = str(conf)
    proc = spawn_in_empty_netns(env)
    try:
        out = read_until(proc, "Waiting for Network Connection")
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=20)
        everything = out + rest.decode()
        assert secret not in everything
        assert "client_secret = ***" in everything
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
