"""The daemon loads its trusted-root bundle (the cert_bundle setting) once the network is up."""
import os
import signal
import subprocess
import time

import pytest

VELORA = os.environ.get("VELORA_BIN", "")
BUILD_DIR = os.environ.get("VELORA_BUILD_DIR", "")

# A private network namespace whose only non-loopback interface is one end of a veth pair
# with an address: the daemon's network wait passes and nothing can leave the machine.
NETNS_WRAPPER = ('ip link add v0 type veth peer name v1 && ip addr add 10.77.0.1/24 dev v0 '
                 '&& exec "$0"')


def run_until(env, text, timeout=30.0):
    """Starts the daemon, reads its output until text appears, stops it with SIGTERM."""
    proc = subprocess.Popen(["unshare", "-n", "sh", "-c", NETNS_WRAPPER, VELORA], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=env)
    out = b""
    try:
        os.set_blocking(proc.stdout.fileno(), False)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and text.encode() not in out:
            chunk = proc.stdout.read()
            if chunk:
                out += chunk
            elif proc.poll() is not None:
                break
            else:
                time.sleep(0.05)
        proc.send_signal(signal.SIGTERM)
        rest, _ = proc.communicate(timeout=30)
        return out.decode(errors="replace") + (rest or b"").decode(errors="replace"), proc.returncode
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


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
    env = os.environ.copy()
    env["VELORA_SETTINGS"] = str(conf)

    out, code = run_until(env, expected)
    assert expected in out, out
    assert code == 0
    # Loaded after the network wait, before anything else starts.
    assert out.index("Network is OK!") < out.index(expected)
