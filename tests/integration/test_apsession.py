"""The access-point session (resolver, handshake, login, dispatcher, Mercury, audio keys,
reconnection) of the real client against the service simulator, on loopback."""
import os

import pytest

from apsession_env import PROBE, Probe, Simulator, dispatched

pytestmark = pytest.mark.skipif(not PROBE or not os.path.exists(PROBE), reason="probe not built")

USER_URI = "hm://remote/user/simuser/"


def sim_options(**kwargs):
    """Simulator arguments of one test."""
    def mark(fn):
        fn.sim_options = kwargs
        return fn
    return mark


@pytest.fixture
def world(request):
    """A started simulator (arguments from @sim_options) and a probe."""
    sim = Simulator(**getattr(request.function, "sim_options", {}))
    probe = None
    try:
        sim.start()
        probe = Probe(sim)
        yield sim, probe
    finally:
        status, err = probe.close() if probe else (0, [])
        sim.stop()
        assert status == 0, "probe exit status %s\n%s" % (status, "\n".join(err[-40:]))
        assert not [line for line in err if "Sanitizer" in line], "\n".join(err)


def start_session(probe, handler_uri=""):
    probe.call("handler %s" % handler_uri, r"^@ handler")
    probe.call("start", r"^@ started")
    probe.result(r"^@ connected")


def test_login_accepted_with_hello_prefix_and_login_values(world):
    sim, probe = world
    # The length of the reusable credentials (more than 127 bytes: two-byte lengths).
    reusable = probe.login(sim)
    assert reusable == len(bytes.fromhex(sim.ap.logins.wait()["reusable_credentials"])) > 127
    hello = bytes.fromhex(sim.ap.hellos.items()[0]["packet"])
    assert hello[:2] == b"\x00\x04"
    assert int.from_bytes(hello[2:6], "big") == len(hello)
    assert sim.ap.handshakes.items()[0]["ok"]
    login = sim.ap.logins.wait()
    assert login["result"] == "accepted"
    assert login["username"] == "simuser"
    assert login["auth_data"] == sim.user["auth_data"]
    assert login["device_id"] == "5f1d0a3c9e7b2846d1c0f3a9b8e6d4c2a1f0e9d8"
    assert login["system_information"] == "velora-player"
    assert login["version_string"] == "velora-1.1"
    probe.log.wait(r"Authorization successful")

    start_session(probe)
    probe.log.wait(r"Received country code DE")
    assert probe.call("country", r"^@ country (\S*)").group(1) == "DE"


def test_login_declined(world):
    sim, probe = world
    assert probe.login(sim, auth_data="00" * 64) == 0
    probe.log.wait(r"Authorization declined")
    assert sim.ap.logins.wait()["result"] == "declined"


@sim_options(ping_interval=0.3, clock_offset=-3600.0)
def test_ping_is_answered_with_its_payload_and_moves_the_clock(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe)
    pong = sim.ap.pongs.wait(timeout=30)
    assert pong["matches_ping"]
    assert pong["payload"] == sim.ap.pings.items()[0]["payload"]
    probe.log.wait(r"Time synced with spotify servers")
    m = probe.call("time", r"^@ time (\d+) (\d+)")
    # The service clock runs an hour behind; whole seconds, so within a second or two.
    assert abs(int(m.group(1)) - int(m.group(2)) + 3600000) < 2500


@sim_options(reply_seq_len=4)
def test_mercury_get_reply_over_several_packets(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe)
    item = sim.catalogue.item("e659")
    probe.call("get g1 %s" % item.metadata_uri, r"^@ sent g1 (\d+)")
    m = probe.result(r"^@ reply g1 fail=(\d) status=(\d+) uri=(\S*) parts=(\S*)")
    assert m.groups() == ("0", "200", item.metadata_uri,
                          sim.catalogue.metadata(sim.schemas, item).hex())
    rec = sim.ap.mercury.wait(uri=item.metadata_uri)
    assert (rec["method"], rec["seq_len"], rec["part_count"], rec["split"]) == ("GET", 8, 1, 3)
    sim.ap.sent.wait(cmd=0xB2, count=3)
    probe.call("get g2 hm://metadata/3/track/00", r"^@ sent g2 \d+")
    assert probe.result(r"^@ reply g2 fail=0 status=404 uri=\S+ parts=$")


def test_subscription_events_by_exact_uri(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe)
    probe.call("sub s1 %s" % USER_URI, r"^@ sent s1 \d+")
    probe.result(r"^@ reply s1 fail=0 status=200")
    assert sim.ap.subscribed("simuser")
    session = sim.ap.sessions()[0]
    assert sim.ap.publish("simuser", b"\x01\x02") == 1
    session.push_event(USER_URI + "more", [b"\x03"])
    session.push_event("hm://remote/user/", [b"\x04"])
    assert sim.ap.publish("simuser", b"\x05") == 1
    probe.result(r"^@ event s1 fail=0 status=200 uri=%s parts=05$" % USER_URI)
    events = probe.results(r"^@ event ")
    assert [e.string.split("parts=")[1] for e in events] == ["0102", "05"]


def test_audio_key_answer_and_error(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe)
    item = sim.catalogue.item("a440")
    f = item.file(1)
    assert probe.call("key k1 %s %s" % (item.hex, f.hex), r"^@ sent k1 (-?\d+)").group(1) == "1"
    m = probe.result(r"^@ key k1 ok=(\d) payload=(\w+)")
    assert m.groups() == ("1", "00000001" + f.key.hex())
    req = sim.ap.key_requests.items()[0]
    assert (req["file_id"], req["gid"], req["seq"], req["trailer"]) == (f.hex, item.hex, 1, "0000")

    sim.key_error()
    assert probe.call("key k2 %s %s" % (item.hex, f.hex), r"^@ sent k2 (-?\d+)").group(1) == "2"
    assert probe.result(r"^@ key k2 ok=(\d) payload=(\w+)").groups() == ("0", "000000020001")


def test_corrupted_mac_leads_to_reconnection_and_a_new_login(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe, USER_URI)
    probe.result(r"^@ reply handler fail=0 status=200")
    sim.corrupt_mac(command=0xB2)
    probe.call("get g1 hm://metadata/3/track/00", r"^@ sent g1 \d+")
    probe.log.wait(r"Shannon read: Mac doesn't match")
    probe.result(r"^@ reply g1 fail=1 status=0 uri= parts=$")
    probe.log.wait(r"Reconnection successful")
    probe.result(r"^@ connected", count=2)
    logins = sim.ap.logins.wait(count=2, result="accepted")
    assert logins["auth_data"] == sim.user["auth_data"]
    probe.result(r"^@ reply handler fail=0 status=200", count=2)


def test_dropped_connection_fails_everything_pending_once_then_relogs(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe, USER_URI)
    probe.result(r"^@ reply handler fail=0 status=200")
    sim.withhold_mercury("hm://metadata/")
    probe.call("get g1 hm://metadata/3/track/00", r"^@ sent g1 \d+")
    sim.ap.mercury.wait(answer="withheld")
    probe.call("sub s2 hm://remote/user/simuser/other", r"^@ sent s2 \d+")
    probe.result(r"^@ reply s2 ")

    assert sim.drop_ap_connection() == 1
    probe.log.wait(r"start to reconnecting")
    probe.log.wait(r"Reconnection successful")
    probe.result(r"^@ connected", count=2)
    logins = sim.ap.logins.items(result="accepted")
    assert len(logins) == 2 and logins[1]["auth_data"] == sim.user["auth_data"]
    # The connected handler subscribed again; events flow to the new subscription.
    probe.result(r"^@ reply handler fail=0 status=200", count=2)
    assert sim.ap.publish("simuser", b"\x07") == 1
    probe.result(r"^@ event handler fail=0 status=200 uri=%s parts=07$" % USER_URI)

    assert len(probe.results(r"^@ reply g1 fail=1 status=0 uri= parts=$")) == 1
    assert len(probe.results(r"^@ reply g1 ")) == 1
    assert len(probe.results(r"^@ event handler fail=1 ")) == 1
    assert len(probe.results(r"^@ event s2 fail=1 ")) == 1
    assert len(probe.results(r"^@ event s2 ")) == 1


def test_requests_during_reconnection_are_refused_and_cycles_back_off(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe)
    sim.empty_resolver()
    sim.drop_ap_connection()
    probe.log.wait(r"Failed to resolve AP address")
    probe.log.wait(r"Next reconnection attempt in 200 ms")
    probe.log.wait(r"Next reconnection attempt in 400 ms")
    assert probe.call("get g1 hm://metadata/3/track/00", r"^@ sent g1 (-?\d+)").group(1) == "-1"
    probe.log.wait(r"Rejecting request during reconnect, type GET")
    assert probe.call("key k1 00 00", r"^@ sent k1 (-?\d+)").group(1) == "-1"
    probe.log.wait(r"Rejecting audio key request during reconnect")
    assert not probe.results(r"^@ reply g1")

    sim.clear_faults()
    probe.log.wait(r"Reconnection successful")
    probe.result(r"^@ connected", count=2)
    probe.call("get g2 hm://metadata/3/track/00", r"^@ sent g2 \d+")
    probe.result(r"^@ reply g2 fail=0 status=404")


@sim_options(ping_interval=0.5)
def test_stale_request_is_dropped_by_the_cleanup_of_the_120th_packet(world):
    sim, probe = world
    probe.login(sim)
    start_session(probe)
    sid = sim.ap.sessions()[0].sid
    # Country code and product information so far.
    probe.log.wait(r"Received packet, command: 80")
    base = len(dispatched(sim, sid, at_least=2))
    assert base == 2

    sim.withhold_mercury("hm://metadata/3/track/ff")
    probe.call("get stale hm://metadata/3/track/ff", r"^@ sent stale \d+")
    sim.ap.mercury.wait(answer="withheld")
    # The service clock jumps 2 minutes ahead: the withheld request is now older than 60 s.
    mark = sim.ap.pongs.mark()
    sim.ap.clock_offset += 120.0
    sim.ap.pongs.wait(since=mark, count=2)

    for i in range(base, 119):
        probe.call("get n%d hm://metadata/3/track/00" % i, r"^@ sent n%d \d+" % i)
        probe.result(r"^@ reply n%d fail=0 status=404" % i)
    assert len(dispatched(sim, sid, at_least=119)) == 119
    assert not probe.log.find(r"Cleanup callback as timeout")

    probe.call("get last hm://metadata/3/track/00", r"^@ sent last \d+")
    probe.result(r"^@ reply last fail=0 status=404")
    probe.log.wait(r"Cleanup callback as timeout \d+")
    assert len(probe.log.find(r"Cleanup callback as timeout")) == 1
    assert not probe.results(r"^@ reply stale")
