"""Tone analysis of the audio the paced capture device wrote: which test tone sounds in each
10 ms window of a captured WAV file, and for how long; how loud; how much has been played."""
import math
import os
import statistics
import struct

WINDOW_MS = 10


def goertzel(samples, freq, rate):
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    for x in samples:
        s1, s2 = x + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


def _format(path):
    """(rate, channels, audio bytes) of a capture, from its header and the file size (the
    header's data size is only brought up to date now and then while the device writes)."""
    try:
        with open(str(path), "rb") as f:
            head = f.read(44)
        size = os.path.getsize(str(path))
    except OSError:
        return 0, 0, 0
    if len(head) < 44 or head[:4] != b"RIFF":
        return 0, 0, 0
    channels, rate = struct.unpack("<HI", head[22:28])
    return rate, channels, size - 44


def played_ms(path):
    """Milliseconds of audio the capture device has written so far (0 before its header);
    can be polled while the device writes."""
    rate, channels, size = _format(path)
    if not rate or not channels:
        return 0
    return size * 1000 // (rate * channels * 2)


def _left(path, start_ms, end_ms):
    rate, channels, size = _format(path)
    if not rate or not channels:
        return 48000, ()
    frames = size // (channels * 2)
    first = min(frames, rate * start_ms // 1000)
    last = frames if end_ms is None else max(first, min(frames, rate * end_ms // 1000))
    with open(str(path), "rb") as f:
        f.seek(44 + first * channels * 2)
        raw = f.read((last - first) * channels * 2)
    return rate, struct.unpack("<%dh" % (len(raw) // 2), raw)[::channels]


def levels(path, start_ms=0, end_ms=None):
    """The RMS level of each 10 ms window of the capture's first channel from start_ms to
    end_ms (the end of the file when None)."""
    rate, left = _left(path, start_ms, end_ms)
    n = rate * WINDOW_MS // 1000
    return [math.sqrt(sum(x * x for x in left[i:i + n]) / n) for i in range(0, len(left) - n + 1, n)]


def windows(path, freqs, start_ms=0, end_ms=None):
    """The 10 ms windows of the capture's first channel (from start_ms to end_ms) in order, each
    as (label, rms): the label is the nearest of freqs, or None for silence."""
    rate, left = _left(path, start_ms, end_ms)
    n = rate * WINDOW_MS // 1000
    out = []
    for i in range(0, len(left) - n + 1, n):
        win = left[i:i + n]
        rms = math.sqrt(sum(x * x for x in win) / n)
        label = max(freqs, key=lambda f: goertzel(win, f, rate)) if rms > 500 else None
        out.append((label, rms))
    return out


def segments(path, freqs, start_ms=0, end_ms=None, wins=None):
    """Runs of 10 ms windows of the capture's first channel (from start_ms to end_ms), each
    labelled with the nearest of freqs or None for silence: [(label, ms)]. `wins`: the
    windows() of the file, when the caller has them already."""
    runs = []
    for label, _ in wins if wins is not None else windows(path, freqs, start_ms, end_ms):
        if runs and runs[-1][0] == label:
            runs[-1][1] += WINDOW_MS
        else:
            runs.append([label, WINDOW_MS])
    return [(label, ms) for label, ms in runs]


def tone_levels(path, freqs, wins=None):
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


def steady(runs, min_ms=30):
    """The runs with those shorter than min_ms (a window or two at a tone's onset, taken for
    another tone) counted as silence, and neighbours of the same label merged: [(label, ms)]."""
    out = []
    for label, ms in runs:
        label = label if ms >= min_ms else None
        if out and out[-1][0] == label:
            out[-1][1] += ms
        else:
            out.append([label, ms])
    return [tuple(r) for r in out]


def zero_crossing_hz(samples, rate):
    """The frequency of a pure tone from its zero crossings (first to last crossing), or 0 when
    there are fewer than two crossings."""
    first = last = None
    count = 0
    prev = samples[0] >= 0 if samples else True
    for i, x in enumerate(samples):
        cur = x >= 0
        if cur != prev:
            if first is None:
                first = i
            last = i
            count += 1
        prev = cur
    if count < 2 or last == first:
        return 0.0
    return (count - 1) * rate / (2.0 * (last - first))


def tone_windows(path, start_ms, end_ms, window_ms=100, silence_rms=300):
    """The capture's first channel from start_ms to end_ms in windows of window_ms, each as
    (start ms, hz, rms): hz is the tone's frequency, 0 for silence and -1 for a window that holds
    no single steady tone (its two halves disagree: a tone change, a click). Cheap enough to run
    on every check of a long session (zero crossings, no transform)."""
    rate, left = _left(path, start_ms, end_ms)
    n = rate * window_ms // 1000
    out = []
    for i in range(0, len(left) - n + 1, n):
        win = left[i:i + n]
        rms = math.sqrt(sum(x * x for x in win) / n)
        if rms < silence_rms:
            hz = 0.0
        else:
            a, b = zero_crossing_hz(win[:n // 2], rate), zero_crossing_hz(win[n // 2:], rate)
            hz = (a + b) / 2 if a and b and abs(a - b) <= 12 else -1.0
        out.append((start_ms + i * 1000 // rate, hz, rms))
    return out
