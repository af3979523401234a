"""The whole system as a listener meets it, with the velora binary in a receiver network
namespace and everything else on the other side of a veth pair: the controller app (this
process, moved into the controller namespace) finds the speaker over mDNS through that side's
own avahi-daemon, hands the credentials over to the address and port it found, and the
simulated service (access point, token endpoint, Web API, content network, image host) listens
on the controller side's address, so the daemon reaches it over the LAN. The board's hub is the
simulator's, on a UNIX socket named by the controller_socket setting; the sound device is the
paced capture device, which writes what the speaker would emit (silence included) to a WAV
file.

One session: log-in, a playlist of three tones, a skip, a pause held for a while and resumed
from the hub, a volume change, the hub's track-information queries, the album art of each
cover in the daemon's working directory, then the close request, after which the daemon ends
by itself with status 0. Every simulated party checks what it receives; at the end none of
them has refused anything or found anything malformed."""
import os
import time

import pytest

import discovery_env as env
import testlib
from apsession_env import assert_session_counters
from capture import played_ms, segments, tone_levels, tones, windows
from velora_sim.simulator import Simulator

ALSA_CONF = testlib.built("tests", "alsa", "alsa-pacedfile.conf")
DEVICE = "Velora_Speaker"
SERVICE = "_spotify-connect._tcp"
HUB_PLAY = 5          # the hub's player command "play" (does nothing while playing)
PLAYING, PAUSED = 1, 2
# How long the listener keeps the music paused: longer than the half second the device holds
# queued, so that the speaker falls silent.
PAUSE_HOLD_S = 1.5
TIMEOUT = 60          # for each step; generous for the sanitizer builds

pytestmark = pytest.mark.skipif(
    not (env.VELORA and env.have_netns_tools() and ALSA_CONF and os.path.exists(ALSA_CONF)),
    reason="needs root, iproute2, dbus-daemon, avahi-daemon, the velora binary and the capture device")


def is_ours(rec):
    return len(rec) >= 10 and rec[3] == DEVICE and rec[4] == SERVICE


def txt(rec):
    return dict(item.strip('"').split("=", 1) for item in rec[9].split(" "))


@pytest.fixture
def lan(tmp_path):
    pair = env.NetnsPair(tmp_path / "run")
    try:
        pair.up()
        with pair.inside_controller():
            yield pair
    finally:
        pair.down()


class System:
    """The simulator on the controller side, the daemon in the receiver namespace."""

    def __init__(self, lan, tmp_path):
        self.lan, self.tmp = lan, tmp_path
        self.hub_path = str(tmp_path / "hub.sock")
        self.sim = Simulator(host=lan.c_ip, hub_path=self.hub_path,
                             extra_settings={"controller_socket": self.hub_path})
        self.workdir = tmp_path / "cwd"
        self.capture = tmp_path / "capture.wav"
        self.proc = None

    def start(self):
        self.sim.start()
        self.hub, self.ctl = self.sim.hub, self.sim.controller
        settings = self.sim.write_settings(str(self.tmp / "velora.conf"), image_ca_file=self.sim.ca_pem_path)
        # Album art lands in the daemon's working directory: a private one.
        self.workdir.mkdir()
        env_ = testlib.daemon_env(settings, DBUS_SYSTEM_BUS_ADDRESS=self.lan.r_bus, ALSA_CONFIG_PATH=ALSA_CONF,
                                  VELORA_PCM_CAPTURE=self.capture, VELORA_PCM_GAPS=1)
        self.proc = testlib.Proc(self.lan.in_receiver(["sh", "-c", 'cd "$0" && exec "$1"', str(self.workdir),
                                                       env.VELORA]), env=env_)

    def record(self, name, status=PLAYING):
        """The hub's track information once it names this track with this play status."""
        return testlib.wait_until("%s (status %d) in the track information" % (name, status), lambda: (
            lambda i: i if i["name"] == name and i["status"] == status else None)(self.hub.track_info()),
            timeout=TIMEOUT)

    def frame(self, since, what, pred):
        """The device's first notify frame at or after record `since` that satisfies pred."""
        try:
            return self.ctl.wait_frame("notify", since=since, timeout=TIMEOUT, pred=pred)
        except TimeoutError as e:
            raise AssertionError("no notify frame announcing %s: %s" % (what, e)) from None

    def cover(self, key):
        return self.sim.catalogue.images[self.sim.catalogue.item(key).album["cover"]]

    def artwork_is(self, key):
        """Waits until the album art file in the working directory is this track's cover."""
        png, path = self.cover(key), self.workdir / "artwork"

        def there():
            try:
                return path.read_bytes() == png
            except OSError:
                return False
        testlib.wait_until("the cover of %s in %s" % (key, path), there, timeout=TIMEOUT)

    def stop(self):
        code = testlib.stop_daemon(self.proc) if self.proc is not None else None
        self.sim.stop()
        return code


def test_discovery_hand_over_playback_and_close(lan, tmp_path):
    system = System(lan, tmp_path)
    try:
        system.start()
        run_session(system)
    finally:
        code = system.stop()
        if system.proc is not None:
            print(system.proc.output())      # shown when the test fails
    assert code == 0, system.proc.output()[-4000:]
    testlib.assert_no_sanitizer_report(system.proc)
    check_capture(system)


def run_session(system):
    sim, proc, hub, ctl, lan = system.sim, system.proc, system.hub, system.ctl, system.lan
    a440, c523, a880 = (sim.catalogue.item(k) for k in ("a440", "c523", "a880"))
    hub.wait_registered(timeout=TIMEOUT)

    # Discovery: the advertisement reaches the controller side, which takes the address, port
    # and path of the endpoint from it.
    proc.wait(r"\[mDNS\] 成功提交注册: 'Velora_Speaker' \(_spotify-connect\._tcp\) 端口: 7864", timeout=TIMEOUT)
    found = [r for r in lan.browse(SERVICE, want=is_ours) if is_ours(r)]
    assert found, "the speaker was not seen from the controller namespace"
    assert found[0][7] == lan.r_ip and txt(found[0]) == {"VERSION": "1.0", "CPath": "/spotify_info", "Stack": "SP"}
    ctl.host, ctl.port = found[0][7], int(found[0][8])

    # Hand-over and login.
    info = ctl.get_info()
    assert info["remoteName"] == DEVICE and info["activeUser"] == ""
    answer = ctl.hand_over(info=info)
    assert answer["status"] == 200
    assert answer["json"] == {"status": 101, "spotifyError": 0, "statusString": "ERROR-OK"}
    login = sim.ap.logins.wait(username=sim.user["username"], timeout=TIMEOUT)
    assert login["result"] == "accepted" and login["auth_data"] == sim.user["auth_data"]
    ctl.wait_ready(timeout=TIMEOUT)
    proc.wait(r"SpotifyApi initialized", timeout=TIMEOUT)

    # The playlist; the first track plays and the hub's query describes it.
    ctl.load(["a440", "c523", "a880"], index=0)
    first = system.record(a440.name)
    assert first["duration_ms"] == 4000 and first["album"] == "Pure Tones"
    assert first["image_url"].endswith("/image/" + a440.album["cover"].hex())
    assert first["sample_rate"] > 0 and first["channels"] > 0
    system.artwork_is("a440")

    # A skip from the controller app, while the first track plays.
    mark = ctl.frames.mark()
    ctl.next()
    system.frame(mark, "the second entry", lambda r: r["frame"]["state"].get("playing_track_index") == 1)
    system.record(c523.name)

    # A pause from the controller app. A paused player counts as stopped for the supervision
    # loop, which empties the record the hub reads; the listener keeps the pause a while, then
    # the hub's play command resumes the track (the capture shows the silence in between).
    mark, mark_frames = proc.mark(), ctl.frames.mark()
    ctl.pause()
    proc.wait(r"\[Player\] 暂停播放", since=mark, timeout=TIMEOUT)
    paused_at = time.monotonic()
    system.frame(mark_frames, "the pause", lambda r: r["frame"]["state"].get("status") == PAUSED)
    proc.wait(r"^Spotify PlayStatus = 0$", since=mark, timeout=TIMEOUT)
    empty = system.record("", 0)
    assert (empty["duration_ms"], empty["position_ms"], empty["image_url"]) == (0, 0, "")
    # The listener's pause lasts a while (a hold, not a wait for anything).
    time.sleep(max(0.0, PAUSE_HOLD_S - (time.monotonic() - paused_at)))

    mark, mark_frames = proc.mark(), ctl.frames.mark()
    hub.player_command(HUB_PLAY)
    proc.wait(r"SpotifyApi: Playing", since=mark, timeout=TIMEOUT)
    proc.wait(r"\[Player\] 恢复播放", since=mark, timeout=TIMEOUT)
    system.frame(mark_frames, "playing again", lambda r: r["frame"]["state"].get("status") == PLAYING)
    resumed = system.record(c523.name)
    assert resumed["duration_ms"] == 4000

    # A volume change from the controller app reaches the decoder (half of full scale).
    mark = proc.mark()
    third_start = mark
    ctl.volume(32768)
    proc.wait(r"volume: 20000 -> 32768", since=mark, timeout=TIMEOUT)
    proc.wait(r"\[Player\] 音量设置为: 50%", since=mark, timeout=TIMEOUT)

    # The second track ends by itself and the third one, of another album, follows; its
    # cover replaces the picture.
    third = system.record(a880.name)
    assert third["album"] == "More Tones" and third["image_url"].endswith("/image/" + a880.album["cover"].hex())
    system.artwork_is("a880")
    # The speaker plays on for two seconds after the player started to feed the third track
    # (of which at most half a second was still the second one, queued in the device).
    proc.wait(r"current track name: A880 Sine \(long\)", since=third_start, timeout=TIMEOUT)
    proc.wait(r"[ m]Playing$", since=third_start, timeout=TIMEOUT)   # after the log colour codes
    heard = played_ms(system.capture)
    testlib.wait_until("two more seconds from the speaker", lambda: played_ms(system.capture) >= heard + 2000,
                       timeout=TIMEOUT)

    # The close request from the controller side ends the session, and with it the process.
    mark = proc.mark()
    assert ctl.close_device() == b""
    proc.wait(r"Zeroconf server closed", since=mark, timeout=TIMEOUT)
    proc.wait(r"Session loop exited, starting cleanup\.\.\.", since=mark, timeout=TIMEOUT)
    sim.ap.events.wait(event="closed", timeout=TIMEOUT)
    proc.wait(r"The session has ended after a close request: exiting with status 0", since=mark, timeout=TIMEOUT)
    assert proc.proc.wait(TIMEOUT) == 0

    # The only volume change was the one above. No simulated party refused anything or found
    # anything malformed, and the access point knew every packet it got.
    assert len(proc.find(r"volume: \d+ -> \d+")) == 1
    sim.assert_clean()
    assert not sim.ap.unknown.items(), sim.ap.unknown.items()
    assert_session_counters(sim)


def check_capture(system):
    """What came out of the speaker: the first tone cut by the skip, the second one whole with
    the silence of the pause inside it, the third one at half the level of the first."""
    freqs = [440, 523, 880]
    wins = windows(system.capture, freqs)
    runs = segments(system.capture, freqs, wins=wins)
    played = tones(runs)
    assert [f for f, _ in played] == freqs, runs
    assert 0 < played[0][1] < 3900, runs
    assert abs(played[1][1] - 4000) <= 50, runs
    assert played[2][1] >= 500, runs
    labels = [label for label, _ in runs]
    first, last = labels.index(523), len(labels) - 1 - labels[::-1].index(523)
    pause = max((ms for label, ms in runs[first:last] if label is None), default=0)
    assert pause >= 500, runs
    loud = tone_levels(system.capture, freqs, wins)
    # The first track played at the start volume (20000 of 65535: 30 %), the third at 50 %.
    assert 0.9 * 50 / 30 <= loud[880] / loud[440] <= 1.1 * 50 / 30, loud
    print("runs: %s; levels: %s" % (runs, loud))
