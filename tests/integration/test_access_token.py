"""The access-token fetcher against the simulator's token endpoint (HTTPS with the test CA)."""
import os
import re
import secrets
import socket

import pytest

import discovery_env as env

pytestmark = pytest.mark.skipif(not os.path.exists(env.TOOL), reason="discovery_tool not built")


class TokenSim:
    """The simulator's token endpoint alone, with its fault knobs."""

    def __init__(self, workdir):
        from velora_sim.httpd import HttpsService
        from velora_sim.services import TokenHandler
        from velora_sim.tls import TestCA
        from velora_sim.util import Faults
        self.faults = Faults()
        self.client_id = secrets.token_hex(16)
        self.client_secret = secrets.token_hex(16)
        self.ca = TestCA(os.path.join(str(workdir), "tls"))
        self.handler = TokenHandler(self)
        self.service = HttpsService("token", self.handler, self.ca.server_context()).start()

    def settings(self, path, token_url=None):
        with open(path, "w") as f:
            f.write("token_url = %s\nclient_id = %s\nclient_secret = %s\ncert_bundle = %s\n" % (
                token_url or self.service.base_url, self.client_id, self.client_secret, self.ca.bundle_path))
        return path

    def stop(self):
        self.service.stop()


@pytest.fixture
def token_sim(tmp_path):
    sim = TokenSim(tmp_path)
    try:
        yield sim
    finally:
        sim.stop()


def run_fetcher(settings_path):
    return env.tool("token", env=dict(os.environ, VELORA_SETTINGS=str(settings_path)))


@pytest.mark.parametrize("expires_in, lifetime_ms", [
    (3600, 30 * 60 * 1000),      # at most 30 minutes
    (1800, 1620000),
    (60, 54000),                 # renewed when 90 % of a short grant has passed
    (20, 18000),
    ("600", 30 * 60 * 1000),     # not a number: 30 minutes
])
def test_token_lives_ninety_percent_of_expires_in_at_most_thirty_minutes(token_sim, tmp_path, expires_in, lifetime_ms):
    token_sim.handler.expires_in = expires_in
    proc = run_fetcher(token_sim.settings(tmp_path / "velora.conf"))
    try:
        proc.send("get\n")
        got = proc.wait_json("key")
        assert token_sim.handler.valid(got["key"])
        assert got["pauses"] == [] and got["expired"] is False
        assert len(token_sim.service.requests) == 1
        req = token_sim.service.requests.items()[0]
        assert req["path"] == "/api/token" and req["method"] == "POST"
        mark = len(proc.lines)
        proc.send("advance %d\n" % lifetime_ms)     # exactly the lifetime: still valid
        assert proc.wait_json("expired", start=mark)["expired"] is False
        mark = len(proc.lines)
        proc.send("advance 1\n")
        assert proc.wait_json("expired", start=mark)["expired"] is True
        # The next get fetches again.
        mark = len(proc.lines)
        proc.send("get\n")
        again = proc.wait_json("key", start=mark)
        assert again["key"] != got["key"] and len(token_sim.service.requests) == 2
    finally:
        proc.stop()
    out = proc.output()
    # A text "expires_in" is logged as 0.
    logged = expires_in if isinstance(expires_in, int) else 0
    assert "Access token sucessfully fetched, expiresIn: %d" % logged in out
    assert token_sim.client_secret not in out


def test_error_answers_retry_at_once_four_times(token_sim, tmp_path):
    token_sim.faults.set("token_error", count=4)
    proc = run_fetcher(token_sim.settings(tmp_path / "velora.conf"))
    try:
        proc.send("get\n")
        got = proc.wait_json("key")
        assert got == {"key": "", "pauses": [], "expired": True}
        assert len(token_sim.service.requests) == 4
    finally:
        proc.stop()
    out = proc.output()
    assert out.count("Failed to fetch access token, error in response") == 4
    assert token_sim.client_secret not in out


def test_unreachable_endpoint_costs_four_attempts_with_pauses(token_sim, tmp_path):
    with socket.socket() as s:  # a port nobody listens on
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    proc = run_fetcher(token_sim.settings(tmp_path / "velora.conf", token_url="https://127.0.0.1:%d" % port))
    try:
        proc.send("get\n")
        got = proc.wait_json("key")
        assert got["key"] == ""
        assert got["pauses"] == [3000, 3000, 3000]   # between the four attempts
    finally:
        proc.stop()
    out = proc.output()
    assert len(re.findall(r"Failed to connect to 127\.0\.0\.1\b", out)) == 4
    assert out.count("Access token expired, fetching new one...") == 4
