#!/usr/bin/python3
"""The whole velora process on loopback against the simulator, in one run:

  - CPU per second of audio while a 60-s music-like track (pink noise, Ogg Vorbis at about
    150 kbit/s) plays, for the process and for each thread, against a baseline measured in the
    same run: ffmpeg decoding and resampling the same file to S16 48 kHz in one long process,
    its start-up excluded (a 60-s run minus a 1-s run);
  - wake-ups per second of each thread while idle (logged in, nothing loaded) and while paused;
  - anonymous and file-backed resident memory idle and playing;
  - load latency (load frame -> first sound of the music track) and skip latency (next ->
    first sound of the next track, early in a track and once the next one had time to load).

The sound device is the paced capture device writing to a file on tmpfs: it plays at real-time
pace like a board's device, and its own cost (a timer and a small file write per period) runs
in the decoder thread and in the device's own ticker thread ("pcm_ticker", which writes what the
clock has passed), which the bench leaves out of the daemon's figure. The bench also plays 10 s of raw PCM through the same device with aplay,
so the device's own CPU per audio second can be told apart from the daemon's work.

CPU is read from /proc/<pid>/task/<tid>/schedstat (nanoseconds on the CPU, and the number of
times each thread was scheduled in: its wake-ups), memory from /proc/<pid>/status.

Run by hand as root (it makes a private network namespace):
    bench/whole_daemon.py [--runs N]      # VELORA_BUILD_DIR (default build/) has velora
Use an optimised build (RelWithDebInfo or Release). Not part of the tests: it asserts nothing.
"""
import argparse
import collections
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "tests", "integration"))
os.environ.setdefault("VELORA_BUILD_DIR", os.path.join(SOURCE, "build"))
os.environ.setdefault("VELORA_BIN", os.path.join(os.environ["VELORA_BUILD_DIR"], "velora"))

import testlib  # noqa: E402
from capture import levels, played_ms, windows  # noqa: E402
from velora_sim.simulator import Simulator  # noqa: E402

MUSIC_SECONDS = 60


def make_music(path):
    subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-C", "7", path, "synth",
                    str(MUSIC_SECONDS), "pinknoise", "vol", "0.3"], check=True, timeout=120)


def child_cpu(cmd):
    """user + system seconds of a child command."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def ffmpeg_baseline(path, loops=10):
    """CPU ms per audio second of ffmpeg decoding and resampling to S16 48 kHz, start-up
    excluded: (the file played `loops` times - its first second) / the seconds between. Long
    enough that the CPU clock's 10 ms ticks do not matter."""
    base = ["ffmpeg", "-nostdin", "-v", "error"]
    out = ["-f", "s16le", "-ar", "48000", "-"]
    full = child_cpu(base + ["-stream_loop", str(loops - 1), "-i", path] + out)
    start = child_cpu(base + ["-i", path, "-t", "1"] + out)
    return (full - start) * 1000 / (MUSIC_SECONDS * loops - 1)


def device_cost(tmp, alsa_conf):
    """CPU ms per audio second of aplay writing 48 kHz S16 stereo to the paced capture device:
    almost all of it is the device's own work (timer, file write)."""
    raw = os.path.join(tmp, "device.wav")
    subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", raw, "synth", "10",
                    "pinknoise", "vol", "0.3"], check=True, timeout=60)
    env = dict(os.environ, ALSA_CONFIG_PATH=alsa_conf, VELORA_PCM_CAPTURE=os.path.join(tmp, "device-capture.wav"))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["aplay", "-q", "-D", "plughw:0,0", raw], check=True, env=env, timeout=60)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000 / 10


def threads(pid):
    """{tid: (name, ns on cpu, times scheduled)} of the process's threads."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                ns, _, runs = (int(x) for x in f.read().split())
        except OSError:
            continue  # the thread ended meanwhile
        out[int(tid)] = (name, ns, runs)
    return out


def by_thread(before, after):
    """{name: (cpu ns, wake-ups)} over an interval; threads sharing a name are numbered."""
    seen = collections.Counter()
    out = {}
    for tid in sorted(after):
        name, ns, runs = after[tid]
        _, ns0, runs0 = before.get(tid, (name, 0, 0))
        seen[name] += 1
        key = name if seen[name] == 1 else "%s#%d" % (name, seen[name])
        out[key] = (ns - ns0, runs - runs0)
    return out


def memory(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            if k in ("RssAnon", "RssFile", "VmRSS"):
                fields[k] = int(v.split()[0])
    return fields


def sample(pid, seconds, capture=None):
    """Per-thread CPU and wake-ups over `seconds` of wall time, and the audio played meanwhile."""
    a0 = played_ms(capture) if capture else 0
    t0, before = time.monotonic(), threads(pid)
    time.sleep(seconds)
    t1, after = time.monotonic(), threads(pid)
    a1 = played_ms(capture) if capture else 0
    return by_thread(before, after), t1 - t0, (a1 - a0) / 1000.0


def wait_sound(capture, since_ms, pred, timeout=20):
    """The capture position (ms) of the first 10 ms window after since_ms for which pred(label,
    rms) holds, once the device has played it; and the monotonic time it was played."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        end = played_ms(capture)
        if end > since_ms + 10:
            for i, (label, rms) in enumerate(windows(capture, (440, 523, 880), since_ms, end)):
                if pred(label, rms):
                    at = since_ms + 10 * i
                    while played_ms(capture) < at:
                        time.sleep(0.001)
                    return at, time.monotonic()
        time.sleep(0.003)
    raise TimeoutError("no such sound")


def print_threads(title, rows, wall, audio=None):
    print(title)
    total_ns = sum(ns for ns, _ in rows.values())
    total_runs = sum(r for _, r in rows.values())
    for name, (ns, runs) in sorted(rows.items(), key=lambda kv: -kv[1][0]):
        per_audio = " %7.2f ms/audio s" % (ns / 1e6 / audio) if audio else ""
        print("  %-20s %8.2f ms/s cpu %7.1f wake-ups/s%s" % (name, ns / 1e6 / wall, runs / wall, per_audio))
    per_audio = " %7.2f ms/audio s" % (total_ns / 1e6 / audio) if audio else ""
    print("  %-20s %8.2f ms/s cpu %7.1f wake-ups/s%s" % ("(process)", total_ns / 1e6 / wall,
                                                          total_runs / wall, per_audio))
    return total_ns, total_runs


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--runs", type=int, default=3, help="latency runs (medians are printed)")
    ap.add_argument("--seconds", type=float, default=20, help="length of each sampling window")
    args = ap.parse_args()
    for tool in ("sox", "ffmpeg"):
        if not shutil.which(tool):
            sys.exit("%s is needed" % tool)
    why = testlib.enter_private_network()
    if why:
        sys.exit(why)
    tmp = tempfile.mkdtemp(prefix="velora-whole-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    music = os.path.join(tmp, "music.ogg")
    make_music(music)
    baseline = statistics.median(ffmpeg_baseline(music) for _ in range(3))
    print("baseline: ffmpeg decode + resample to S16 48 kHz: %.2f ms CPU per audio second" % baseline)
    alsa_conf = testlib.built("tests", "alsa", "alsa-pacedfile.conf")
    print("the capture device alone (aplay): %.2f ms CPU per audio second" % device_cost(tmp, alsa_conf))

    hub = os.path.join(tmp, "hub.sock")
    capture = os.path.join(tmp, "capture.wav")
    # Kept-alive content connections and hour-long tokens, as the real service gives them: the
    # simulator's default of a new connection every four answers and 20-s tokens (there to
    # test the reconnections) would put TLS handshakes into the figures.
    sim = Simulator(hub_path=hub, extra_settings={"controller_socket": hub}, http_max_requests=0,
                    token_lifetime=3600)
    sim.start()
    with open(music, "rb") as f:
        sim.catalogue.add_recording("music", "Pink Noise (bench)", f.read(), MUSIC_SECONDS * 1000)
    proc = None
    try:
        env = testlib.daemon_env(sim.settings_path,
                                 ALSA_CONFIG_PATH=alsa_conf,
                                 VELORA_PCM_CAPTURE=capture, VELORA_PCM_GAPS="1")
        proc = testlib.Proc(["sh", "-c", 'cd "$0" && exec "$1"', tmp, testlib.VELORA], env=env)
        pid = None
        ctl = sim.controller
        ctl.wait_for_device(timeout=60)
        ctl.hand_over()
        ctl.wait_ready(timeout=60)
        pid = int(subprocess.run(["pgrep", "-n", "-x", "velora"], capture_output=True, text=True).stdout.split()[0])

        time.sleep(3)  # let the log-in's work settle
        rows, wall, _ = sample(pid, args.seconds)
        print_threads("idle (logged in, nothing loaded), %.0f s:" % wall, rows, wall)
        print("  memory idle: %s" % memory(pid))

        # Load latency of the music track, and the whole process while it plays.
        since = played_ms(capture)
        pushed = time.monotonic()
        ctl.load(["music"], index=0)
        _, heard = wait_sound(capture, since, lambda label, rms: rms > 500)
        print("load -> first sound (music, first load): %.0f ms" % ((heard - pushed) * 1000))
        time.sleep(3)
        rows, wall, audio = sample(pid, args.seconds, capture)
        total_ns, _ = print_threads("playing, %.0f s wall, %.1f s audio:" % (wall, audio), rows, wall, audio)
        print("  process CPU per audio second: %.2f ms = %.2f x the ffmpeg baseline" % (
            total_ns / 1e6 / audio, total_ns / 1e6 / audio / baseline))
        # The capture device's own thread (its clock writing the file) is not the daemon's work.
        own = total_ns - rows.get("pcm_ticker", (0, 0))[0]
        print("  without the capture device's ticker: %.2f ms = %.2f x the ffmpeg baseline" % (
            own / 1e6 / audio, own / 1e6 / audio / baseline))
        print("  memory playing: %s" % memory(pid))

        ctl.pause()
        time.sleep(2)
        rows, wall, _ = sample(pid, args.seconds / 2)
        print_threads("paused, %.0f s:" % wall, rows, wall)

        # Skip latency: a440 then c523; next early (the next track has had little time to load)
        # and after 3 s (time to load it).
        loads, early, late = [], [], []
        for run in range(args.runs):
            for after_s, out in ((0.5, early), (3.0, late)):
                since = played_ms(capture)
                pushed = time.monotonic()
                ctl.load(["a440", "c523"], index=0)
                at, heard = wait_sound(capture, since, lambda label, rms: label == 440)
                loads.append(heard - pushed)
                while played_ms(capture) < at + after_s * 1000:
                    time.sleep(0.005)
                mark = played_ms(capture)
                pushed = time.monotonic()
                ctl.next()
                _, heard = wait_sound(capture, mark, lambda label, rms: label == 523)
                out.append(heard - pushed)
        print("load -> first sound (a440), median of %d: %.0f ms" % (len(loads), statistics.median(loads) * 1000))
        print("next -> first sound 0.5 s into a track, median of %d: %.0f ms" % (len(early), statistics.median(early) * 1000))
        print("next -> first sound 3 s into a track, median of %d: %.0f ms" % (len(late), statistics.median(late) * 1000))
    finally:
        if proc is not None:
            testlib.stop_daemon(proc)
            with open(os.path.join(tmp, "velora.log"), "w") as f:
                f.write(proc.output())
        sim.stop()
        os.unlink(capture) if os.path.exists(capture) else None
        print("daemon log in %s" % tmp)


if __name__ == "__main__":
    main()
