"""The daemon's mDNS advertisement and zeroconf endpoints, seen from a controller namespace.

Each test builds its own pair of network namespaces (receiver and controller, joined by a
veth pair) with private D-Bus and avahi-daemon instances; nothing leaves those namespaces.
"""
import json
import os
import subprocess

import pytest

import discovery_env as env
import testlib

pytestmark = pytest.mark.skipif(not (env.VELORA and env.have_netns_tools()),
                                reason="needs root, iproute2, dbus-daemon, avahi-daemon and the velora binary")

TXT = {'"VERSION=1.0"', '"CPath=/spotify_info"', '"Stack=SP"'}


@pytest.fixture
def netns(tmp_path, request):
    avahi = getattr(request, "param", True)
    pair = env.NetnsPair(tmp_path / "run", avahi_in_receiver=avahi)
    try:
        pair.up()
        yield pair
    finally:
        pair.down()


def start_daemon(pair, tmp_path, bus=None):
    conf = tmp_path / "velora.conf"
    conf.write_text("device_name = Velora_Speaker\ncontroller_socket = %s\n" % (tmp_path / "no-hub.sock"))
    e = dict(os.environ, VELORA_SETTINGS=str(conf), DBUS_SYSTEM_BUS_ADDRESS=bus or pair.r_bus)
    return env.Proc(pair.in_receiver([env.VELORA]), env=e)


def stop_daemon(proc):
    return testlib.stop_daemon(proc)


def controller_python(pair, code):
    """Runs Python code on the controller side; returns its standard output."""
    e = dict(os.environ, PYTHONPATH=os.path.join(env.SOURCE_DIR, "sim"))
    res = subprocess.run(pair.in_controller(["/usr/bin/python3", "-c", code]), env=e, capture_output=True,
                         timeout=60)
    assert res.returncode == 0, res.stderr.decode()
    return res.stdout.decode()


FETCH_INFO = """
import json, urllib.request
print(urllib.request.urlopen("http://10.213.0.1:7864/spotify_info", timeout=20).read().decode())
"""


def is_ours(rec):
    return len(rec) >= 10 and rec[3] == "Velora_Speaker" and rec[4] == "_spotify-connect._tcp"


def test_service_advertised_with_txt_and_hand_over_reaches_daemon(netns, tmp_path):
    proc = start_daemon(netns, tmp_path)
    try:
        proc.wait_line(lambda l: "[mDNS] 成功提交注册: 'Velora_Speaker' (_spotify-connect._tcp) 端口: 7864" in l)
        recs = [r for r in netns.browse("_spotify-connect._tcp", want=is_ours) if is_ours(r)]
        assert recs, "service not seen from the controller namespace"
        rec = recs[0]
        assert rec[7] == netns.r_ip and rec[8] == "7864"
        assert set(rec[9].split(" ")) == TXT

        info = json.loads(controller_python(netns, FETCH_INFO))
        assert info["remoteName"] == "Velora_Speaker" and info["deviceID"].startswith("142137fd329622137a149016")

        controller_python(netns, """
from velora_sim.controller import ControllerApp
app = ControllerApp(sim=None, host="10.213.0.1", port=7864)
assert app.close_device() == b""
# A hand-over whose blob cannot be decoded does not move the session on.
bad = app.post_form([("userName", "simuser"), ("blob", "AAAA"), ("clientKey", "AAAA")])
assert bad["json"] == {"status": 101, "spotifyError": 0, "statusString": "ERROR-OK"}, bad
""")
        proc.wait_line(lambda l: "Zeroconf server closed" in l)
        proc.wait_line(lambda l: "No usable credentials in the hand-over, waiting for the next one" in l)
        controller_python(netns, """
from velora_sim.controller import ControllerApp
app = ControllerApp(sim=None, host="10.213.0.1", port=7864)
rec = app.hand_over(username="simuser", auth_type=1, auth_data=bytes(range(64)))
assert rec["json"] == {"status": 101, "spotifyError": 0, "statusString": "ERROR-OK"}, rec
""")
        proc.wait_line(lambda l: "Credentials received for user simuser" in l)
        # No access point is reachable from this namespace: the session ends at its connection.
        proc.wait_line(lambda l: "Failed to connect to AP, pls check your network and reboot" in l)
    finally:
        stop_daemon(proc)
    testlib.assert_no_sanitizer_report(proc)
    out = proc.output()
    assert out.count("[mDNS] 准备注册服务: Velora_Speaker ...") == 1
    assert "[mDNS] Avahi 客户端已就绪 (RUNNING)" in out


@pytest.mark.parametrize("netns", [False], indirect=True)
def test_published_once_avahi_comes_up_later(netns, tmp_path):
    proc = start_daemon(netns, tmp_path)
    try:
        proc.wait_line(lambda l: "[mDNS] 准备注册服务: Velora_Speaker ..." in l)
        # The HTTP endpoints already answer while nothing is advertised yet.
        assert json.loads(controller_python(netns, FETCH_INFO))["remoteName"] == "Velora_Speaker"
        assert "成功提交注册" not in proc.output()
        netns.start_receiver_avahi()
        proc.wait_line(lambda l: "[mDNS] 成功提交注册" in l)
        assert any(is_ours(r) for r in netns.browse("_spotify-connect._tcp", want=is_ours))
    finally:
        rc = stop_daemon(proc)
    assert rc == 0, proc.output()
    testlib.assert_no_sanitizer_report(proc)


def test_daemon_without_dbus_keeps_serving(netns, tmp_path):
    proc = start_daemon(netns, tmp_path, bus="unix:path=%s/absent.bus" % tmp_path)
    try:
        proc.wait_line(lambda l: "[mDNS] cannot connect to Avahi" in l)
        assert json.loads(controller_python(netns, FETCH_INFO))["remoteName"] == "Velora_Speaker"
    finally:
        rc = stop_daemon(proc)
    assert rc == 0, proc.output()
    testlib.assert_no_sanitizer_report(proc)
    assert "spotify_run exiting" in proc.output()


def test_service_comes_back_after_avahi_restarts_twice(netns, tmp_path):
    proc = start_daemon(netns, tmp_path)
    try:
        proc.wait(r"\[mDNS\] 成功提交注册: 'Velora_Speaker' \(_spotify-connect\._tcp\) 端口: 7864")
        assert [r for r in netns.browse("_spotify-connect._tcp", want=is_ours) if is_ours(r)]
        for round_ in (1, 2):
            mark = proc.mark()
            netns.stop_receiver_avahi()
            proc.wait(r"Avahi 失败", since=mark)
            recs = netns.browse_until("_spotify-connect._tcp", lambda rs: not any(is_ours(r) for r in rs))
            assert not any(is_ours(r) for r in recs), "round %d: the service did not go away" % round_

            netns.start_receiver_avahi()
            proc.wait(r"\[mDNS\] 成功提交注册: 'Velora_Speaker' \(_spotify-connect\._tcp\) 端口: 7864",
                      timeout=15, since=mark)
            recs = [r for r in netns.browse("_spotify-connect._tcp", want=is_ours) if is_ours(r)]
            assert recs, "round %d: the service did not come back" % round_
            assert recs[0][7] == netns.r_ip and recs[0][8] == "7864"
            assert set(recs[0][9].split(" ")) == TXT
            assert proc.running(), "round %d: the daemon ended" % round_
        # Still serving the zeroconf endpoints.
        assert json.loads(controller_python(netns, FETCH_INFO))["remoteName"] == "Velora_Speaker"
    finally:
        rc = stop_daemon(proc)
    assert rc == 0, proc.output()
    testlib.assert_no_sanitizer_report(proc)
    assert "Assertion" not in proc.output()
