"""The daemon loads its trusted-root bundle (the cert_bundle setting) once the network is up."""
import os
import signal

import pytest

import testlib

VELORA = testlib.VELORA
BUILD_DIR = testlib.BUILD_DIR


def run_until(env, text, timeout=30.0):
    """Starts the daemon in a private network, waits for a line containing text, stops it with
    SIGTERM; its output and exit status."""
    proc = testlib.Proc(testlib.in_private_network([VELORA]), env=env)
    try:
        proc.wait(lambda line: text in line, timeout)
    finally:
        code = proc.stop(signal.SIGTERM)
    return proc.output(), code


@pytest.mark.skipif(not VELORA or not BUILD_DIR, reason="VELORA_BIN / VELORA_BUILD_DIR not set")
@pytest.mark.parametrize("case", ["default", "missing", "truncated"])
def test_bundle_loaded_after_network_wait(tmp_path, case):
    default_bundle = os.path.join(BUILD_DIR, "x509_crt_bundle")
    with open(default_bundle, "rb") as f:
        data = f.read()
    if case == "default":
        path, expected = default_bundle, "Trusted-root bundle loaded from " + default_bundle
    elif case == "missing":
        path = str(tmp_path / "absent")
        expected = f"Cannot read the trusted-root bundle {path}: TLS connections will fail verification"
    else:
        path = str(tmp_path / "truncated")
        with open(path, "wb") as f:
            f.write(data[:-1])
        expected = f"The trusted-root bundle {path} was refused: TLS connections will fail verification"
    conf = tmp_path / "velora.conf"
    conf.write_text(f"cert_bundle = {path}\ncontroller_socket = {tmp_path / 'no-hub.sock'}\n")
    # No system D-Bus: the zeroconf announcement must not reach the machine's own Avahi.
    env = testlib.daemon_env(conf)

    out, code = run_until(env, expected)
    assert expected in out, out
    assert code == 0
    # Loaded after the network wait, before anything else starts.
    assert out.index("Network is OK!") < out.index(expected)
