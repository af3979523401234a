"""Tone analysis of the audio the paced capture device wrote: which test tone sounds in each
10 ms window of a captured WAV file, for how long, and how loud."""
import math
import os
import statistics
import struct
import wave

WINDOW_MS = 10


def goertzel(samples, freq, rate):
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def played_ms(path):
    """How much audio the capture holds so far, in ms, from its size (the header is
    rewritten only now and then while the device plays); 0 before the device has a format."""
    try:
        with open(str(path), "rb") as f:
            head = f.read(44)
        size = os.path.getsize(str(path))
    except OSError:
        return 0
    if len(head) < 44 or head[:4] != b"RIFF":
        return 0
    channels, rate = struct.unpack_from("<HI", head, 22)
    if channels == 0 or rate == 0:
        return 0
    return (size - 44) // (2 * channels) * 1000 // rate


def windows(path, freqs):
    """The 10 ms windows of the capture's first channel in order, each as (label, rms): the
    label is the nearest of freqs, or None for silence."""
    with wave.open(str(path)) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        raw = w.readframes(w.getnframes())
    left = struct.unpack("<%dh" % (len(raw) // 2), raw)[::channels]
    n = rate * WINDOW_MS // 1000
    out = []
    for i in range(0, len(left) - n + 1, n):
        win = left[i:i + n]
        rms = math.sqrt(sum(x * x for x in win) / n)
        label = max(freqs, key=lambda f: goertzel(win, f, rate)) if rms > 500 else None
        out.append((label, rms))
    return out


def segments(path, freqs, wins=None):
    """Runs of 10 ms windows of the capture's first channel, each labelled with the nearest
    of freqs or None for silence: [(label, ms)]. `wins`: the windows() of the file, when the
    caller has them already."""
    runs = []
    for label, _ in wins if wins is not None else windows(path, freqs):
        if runs and runs[-1][0] == label:
            runs[-1][1] += WINDOW_MS
        else:
            runs.append([label, WINDOW_MS])
    return [(label, ms) for label, ms in runs]


def levels(path, freqs, wins=None):
    """The loudness of each tone heard: {freq: median RMS of its windows} (the median, so that
    onsets and a change of volume within a tone do not move it much)."""
    by_label = {}
    for label, rms in wins if wins is not None else windows(path, freqs):
        if label is not None:
            by_label.setdefault(label, []).append(rms)
    return {label: statistics.median(values) for label, values in by_label.items()}


def tones(runs):
    """The tone runs with the silences between them merged away: [(freq, ms)]. A window or two
    at a tone's onset may be taken for another tone; runs under 30 ms count with their
    neighbour instead of as a tone of their own."""
    out = []
    for label, ms in runs:
        if label is None:
            continue
        if ms < 30 and out:
            out[-1][1] += ms
            continue
        if out and out[-1][0] == label:
            out[-1][1] += ms
        else:
            out.append([label, ms])
    return [tuple(t) for t in out]
