"""Credentials hand-over from the simulator's controller app to the zeroconf endpoints."""
import os
import secrets

import pytest

import discovery_env as env

pytestmark = pytest.mark.skipif(not os.path.exists(env.TOOL), reason="discovery_tool not built")


@pytest.fixture
def device():
    proc = env.tool("zeroconf", "Velora_Speaker")
    try:
        port = int(proc.wait_line(lambda l: l.startswith("PORT ")).split()[1])
        yield proc, port
    finally:
        proc.stop()


def controller(port):
    from velora_sim.controller import ControllerApp
    return ControllerApp(sim=None, host="127.0.0.1", port=port, username="simuser")


@pytest.mark.parametrize("auth_type,size,pad", [(1, 64, True), (1, 200, False), (0, 1, True)])
def test_blob_holds_exactly_what_the_app_encrypted(device, auth_type, size, pad):
    proc, port = device
    app = controller(port)
    info = app.get_info()
    assert info["availability"] == "" and info["activeUser"] == ""
    data = secrets.token_bytes(size)
    rec = app.hand_over(username="user+%d@example.com" % size, auth_type=auth_type, auth_data=data, pad=pad)
    assert rec["status"] == 200
    assert rec["json"] == {"status": 101, "spotifyError": 0, "statusString": "ERROR-OK"}
    auth = proc.wait_json("auth")
    assert auth == {"auth": 1, "user": "user+%d@example.com" % size, "type": auth_type, "data": data.hex()}
    assert app.get_info()["availability"] == "user+%d@example.com" % size
    assert "Received zeroauth POST data" in proc.output()


def test_one_wake_per_post_with_body_none_for_empty_post(device):
    proc, port = device
    app = controller(port)
    app.hand_over(username="simuser", auth_type=1, auth_data=os.urandom(32))
    assert proc.wait_json("auth")["auth"] == 1
    mark = len(proc.lines)
    # An empty POST answers the same document and wakes nobody: the next hand-over is the 2nd.
    rec = app.post_form([])
    assert rec["json"] == {"status": 101, "spotifyError": 0, "statusString": "ERROR-OK"}
    second = os.urandom(48)
    app.hand_over(username="simuser", auth_type=1, auth_data=second)
    auth = proc.wait_json("auth", start=mark)
    assert auth["auth"] == 2 and auth["data"] == second.hex()


def test_close_writes_no_bytes(device):
    proc, port = device
    app = controller(port)
    assert app.close_device() == b""
    assert proc.wait_json("close") == {"close": 1}
    # The endpoints keep answering: ending the session is the connect task's business.
    assert app.get_info()["remoteName"] == "Velora_Speaker"
