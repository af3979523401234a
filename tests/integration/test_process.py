"""The velora binary as a process: network wait, signals and settings errors."""
import os
import signal
import subprocess

import pytest

import testlib

VELORA = testlib.VELORA


def spawn_in_empty_netns(env):
    # A fresh network namespace holds only a loopback interface, so the daemon waits for network.
    return testlib.Proc(testlib.in_empty_network([VELORA]), env=env)


@pytest.mark.skipif(not VELORA, reason="VELORA_BIN not set")
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_waits_for_network_and_stops_cleanly(tmp_path, sig):
    env = os.environ.copy()
    conf = tmp_path / "velora.conf"
    conf.write_text("device_name = Test\n")
    env["VELORA_SETTINGS"] = str(conf)
    proc = spawn_in_empty_netns(env)
    try:
        proc.wait(r"^Waiting for Network Connection\.\.\.$")
        assert proc.find(r"^Waiting for network connection\.\.\.$")
    finally:
        rc = proc.stop(sig)
    assert rc == 0, proc.output()
    testlib.assert_no_sanitizer_report(proc)
    assert "exit before network ready" in proc.output()
    assert "Network is OK" not in proc.output()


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
        proc.wait(r"Waiting for Network Connection")
    finally:
        proc.stop(signal.SIGTERM)
    testlib.assert_no_sanitizer_report(proc)
    assert secret not in proc.output()
    assert "client_secret = ***" in proc.output()
