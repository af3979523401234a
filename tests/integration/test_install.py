"""`cmake --install` of the build into a temporary DESTDIR: the binary, the commented default
settings file, the trusted-root bundle and the systemd unit land where the build says, and the
installed daemon accepts the installed settings file and reads from it exactly its defaults."""
import os
import re
import shutil
import signal
import subprocess

import pytest

import testlib

BUILD_DIR = testlib.BUILD_DIR

pytestmark = pytest.mark.skipif(not BUILD_DIR or not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")),
                                reason="VELORA_BUILD_DIR not set")


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            m = re.match(r"^%s:[A-Z]+=(.*)$" % re.escape(name), line.rstrip("\n"))
            if m:
                return m.group(1)
    raise KeyError(name)


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    destdir = tmp_path_factory.mktemp("destdir")
    env = dict(os.environ, DESTDIR=str(destdir))
    res = subprocess.run(["cmake", "--install", BUILD_DIR], env=env, capture_output=True, timeout=120)
    assert res.returncode == 0, res.stdout.decode() + res.stderr.decode()
    prefix = cache_value("CMAKE_INSTALL_PREFIX")
    return {
        "root": str(destdir),
        "bin": str(destdir) + prefix + "/bin/velora",
        "conf": str(destdir) + cache_value("VELORA_SETTINGS_FILE"),
        "bundle": str(destdir) + cache_value("VELORA_DEFAULT_CERT_BUNDLE"),
        "unit": str(destdir) + prefix + "/lib/systemd/system/velora.service",
        "prefix": prefix,
    }


def echoed_settings(binary, settings_path):
    """The "setting key = value" lines the daemon prints at start with this settings file
    (in a network namespace without an address, where it waits for the network until told to
    stop); fails on a settings error."""
    proc = testlib.Proc(testlib.in_empty_network([binary]), env=testlib.daemon_env(settings_path))
    try:
        proc.wait(r"^Waiting for Network Connection")
    finally:
        rc = proc.stop(signal.SIGTERM)
    out = proc.output()
    assert rc == 0, out
    assert "settings file" not in out, out
    testlib.assert_no_sanitizer_report(proc)
    return [l for l in proc.lines if l.startswith("setting ")]


def test_files_are_in_place(installed):
    assert os.access(installed["bin"], os.X_OK)
    assert os.path.getsize(installed["bundle"]) > 0
    unit = open(installed["unit"]).read()
    for line in ["ExecStart=%s/bin/velora" % installed["prefix"], "Restart=always", "RestartSec=1",
                 "Type=notify", "WatchdogSec=30s", "NotifyAccess=main",
                 "Environment=VELORA_SETTINGS=%s" % cache_value("VELORA_SETTINGS_FILE")]:
        assert re.search("^%s$" % re.escape(line), unit, re.M), line


def test_installed_settings_file_states_every_default(installed, tmp_path):
    empty = tmp_path / "empty.conf"
    empty.write_text("")
    defaults = echoed_settings(installed["bin"], empty)
    from_file = echoed_settings(installed["bin"], installed["conf"])
    # The one value the installed file changes: a board writes its journal at info.
    assert "setting log_level = %s" % cache_value("VELORA_DEFAULT_LOG_LEVEL") in defaults
    assert defaults and from_file == [
        "setting log_level = info" if l.startswith("setting log_level =") else l for l in defaults]

    # Every key the daemon knows is set in the file, under a comment that explains it, and
    # the client secret is left empty.
    lines = open(installed["conf"]).read().splitlines()
    keys = [l.split()[1] for l in defaults]
    for key in keys:
        at = [i for i, l in enumerate(lines) if re.match(r"^%s\s*=" % key, l)]
        assert len(at) == 1, key
        assert at[0] > 0 and lines[at[0] - 1].startswith("# "), key
    assert "client_secret =" in lines


@pytest.mark.skipif(not shutil.which("systemd-analyze"), reason="systemd-analyze not installed")
def test_unit_passes_systemd_checks(installed, tmp_path):
    # The unit as installed, with its command pointed at a program that exists here.
    unit = tmp_path / "velora.service"
    unit.write_text(open(installed["unit"]).read().replace(
        "ExecStart=%s/bin/velora" % installed["prefix"], "ExecStart=%s" % installed["bin"]))
    res = subprocess.run(["systemd-analyze", "verify", str(unit)], capture_output=True, timeout=60)
    out = res.stdout.decode() + res.stderr.decode()
    assert res.returncode == 0, out
    assert "velora.service" not in out, out      # no warning about the unit itself
