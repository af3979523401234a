"""The velora binary after a zeroconf hand-over: context, access-point connection and login
against the simulator, and the two failure exits. The test process moves into a network
namespace of its own first (loopback plus an unconnected veth address for the daemon's
network wait), so port 7864 and every connection stay private to it."""
import ctypes
import re
import subprocess
import time

import pytest

import testlib
from apsession_env import Simulator

VELORA = testlib.VELORA
CLONE_NEWNET = 0x40000000


@pytest.fixture(scope="module", autouse=True)
def private_network():
    if not VELORA:
        pytest.skip("VELORA_BIN not set")
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        pytest.skip("cannot create a network namespace: errno %d" % ctypes.get_errno())
    for cmd in (["ip", "link", "set", "lo", "up"],
                ["ip", "link", "add", "vl0", "type", "veth", "peer", "name", "vl1"],
                ["ip", "addr", "add", "10.213.77.1/24", "dev", "vl0"],
                ["ip", "link", "set", "vl0", "up"]):
        subprocess.run(cmd, check=True, capture_output=True, timeout=30)
    yield


@pytest.fixture
def sim():
    # A hub path of its own: the daemon's bridge must not reach another test's hub.
    s = Simulator(extra_settings={"controller_socket": "/nonexistent/velora-test-hub.sock"})
    try:
        s.start()
        yield s
    finally:
        s.stop()


@pytest.fixture
def daemon(sim):
    proc = testlib.Proc([VELORA], env=testlib.daemon_env(sim.settings_path))
    try:
        yield proc
    finally:
        testlib.stop_daemon(proc)
    testlib.assert_no_sanitizer_report(proc)


def hand_over(sim):
    # The endpoint may answer 404 for a moment while its routes are being registered.
    deadline = time.monotonic() + 60
    while True:
        try:
            sim.controller.wait_for_device(timeout=60)
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)
    assert sim.controller.hand_over()["status"] == 200


def test_logs_in_with_the_handed_over_credentials(sim, daemon):
    hand_over(sim)
    login = sim.ap.logins.wait(timeout=60)
    assert login["result"] == "accepted"
    assert (login["username"], login["auth_type"], login["auth_data"]) == (
        sim.user["username"], sim.user["auth_type"], sim.user["auth_data"])
    assert login["device_id"] == "5f1d0a3c9e7b2846d1c0f3a9b8e6d4c2a1f0e9d8"
    daemon.wait(r"Logged in to the access point as simuser")
    # The session goes on with remote control: the device subscribes to the user's channel.
    sim.controller.wait_ready(timeout=60)
    daemon.wait(r"SpotifyApi initialized")
    assert not daemon.find(r"Failed to (connect to AP|authenticate)")
    # Neither the credentials nor the reusable ones appear in the log.
    text = "\n".join(daemon.lines)
    assert sim.user["auth_data"] not in text.lower()
    assert login["reusable_credentials"] not in text.lower()


def test_declined_login_takes_the_failure_exit(sim, daemon):
    sim.decline_login()
    hand_over(sim)
    daemon.wait(r"Authorization declined", timeout=60)
    daemon.wait(r"Failed to authenticate, cleaning up resources\.\.\.")
    assert not daemon.find(r"Logged in to the access point")


def test_unreachable_access_point_takes_the_failure_exit(sim, daemon):
    sim.empty_resolver()
    hand_over(sim)
    daemon.wait(r"No AP address found in response", timeout=60)
    daemon.wait(r"Failed to connect to AP, pls check your network and reboot")
    assert sim.ap.logins.count() == 0


@pytest.mark.parametrize("shape", ["oversize_optional", "missing_required"])
def test_login_goes_on_with_a_welcome_decoded_in_part(sim, daemon, shape):
    sim.welcome_shape(shape)
    hand_over(sim)
    assert sim.ap.logins.wait(timeout=60)["result"] == "accepted"
    daemon.wait(r"Decode failed: ")
    daemon.wait(r"Logged in to the access point as simuser")
    # The reusable credentials it held carry the session on: remote control follows.
    sim.controller.wait_ready(timeout=60)
    assert not daemon.find(r"Failed to authenticate")


def test_a_user_name_of_200_bytes_from_hand_over_to_remote_control(tmp_path):
    user = "".join("user-%03d." % i for i in range(25))[:200]
    assert len(user) == 200
    hub_path = str(tmp_path / "hub.sock")
    sim = Simulator(username=user, hub_path=hub_path, extra_settings={"controller_socket": hub_path})
    proc = None
    try:
        sim.start()
        proc = testlib.Proc([VELORA], env=testlib.daemon_env(sim.settings_path))
        hand_over(sim)
        login = sim.ap.logins.wait(timeout=60)
        assert (login["result"], login["username"]) == ("accepted", user)
        proc.wait(r"Logged in to the access point as " + re.escape(user) + "$")
        # The device subscribes to the user's channel and answers a volume frame on it.
        sim.controller.wait_ready(timeout=60)
        mark = sim.controller.frames.mark()
        sim.controller.volume(1000)
        notify = sim.controller.wait_frame("notify", since=mark, timeout=20)
        assert notify["frame"]["device_state"]["volume"] == 1000
        # The controller hub's init record with that user reaches the bridge whole.
        sim.hub.wait_registered(timeout=30)
        mark = proc.mark()
        sim.hub.init(user=user)
        proc.wait(r"spotify init: device_id=sim-device user=" + re.escape(user) + "$", since=mark)
        assert not proc.find(r"Failed to authenticate|Decode failed")
    finally:
        if proc is not None:
            testlib.stop_daemon(proc)
        sim.stop()
    testlib.assert_no_sanitizer_report(proc)
