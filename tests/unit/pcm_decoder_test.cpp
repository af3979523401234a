// The decoder back end end to end: real Ogg Vorbis files (made with sox/ffmpeg) go through
// ffmpeg_read_data, the byte ring, FFmpeg and ALSA into the paced capture device
// (tests/alsa/pcm_pacedfile.c), whose WAV file is then checked: format, length, tone.
//
// The device plays against a clock sped up 8 times, so pause, seek, underruns and the
// playback position behave as on a board, only faster.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "ffmpeg_player.h"
#include "ogg_pages.h"
#include "ring_buff.h"
#include "spotify_data.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr const char* kSpeed = "8";

struct Wav {
  int rate = 0;
  int channels = 0;
  int bits = 0;
  std::vector<int16_t> samples;  // interleaved
  size_t frames() const { return channels ? samples.size() / channels : 0; }
  double seconds() const { return rate ? static_cast<double>(frames()) / rate : 0; }
  std::vector<double> channel(int c, size_t from = 0, size_t to = SIZE_MAX) const {
    std::vector<double> out;
    to = std::min(to, frames());
    for (size_t i = from; i < to; i++) out.push_back(samples[i * channels + c]);
    return out;
  }
};

std::vector<uint8_t> readFile(const std::string& path) { return testutil::bytesOf(testutil::readFile(path)); }

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The capture device writes a canonical 44-byte header.
Wav readWav(const std::string& path) {
  Wav w;
  std::vector<uint8_t> b = readFile(path);
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0 ||
      std::memcmp(b.data() + 36, "data", 4) != 0) {
    ADD_FAILURE() << "no WAV capture in " << path << " (" << b.size() << " bytes)";
    return w;
  }
  w.channels = le16(b.data() + 22);
  w.rate = static_cast<int>(le32(b.data() + 24));
  w.bits = le16(b.data() + 34);
  size_t data = std::min<size_t>(le32(b.data() + 40), b.size() - 44);
  EXPECT_EQ(data, b.size() - 44) << "header size field";
  w.samples.resize(data / 2);
  std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 2);
  return w;
}

// Frequency from upward zero crossings (with hysteresis against quantisation noise).
double zeroCrossingHz(const std::vector<double>& x, int rate) {
  const double th = 200;
  int state = 0, ups = 0;
  size_t first = 0, last = 0;
  for (size_t i = 0; i < x.size(); i++) {
    if (x[i] < -th) state = -1;
    if (x[i] > th && state == -1) {
      state = 1;
      if (ups++ == 0) first = i;
      last = i;
    }
  }
  return ups > 1 ? (ups - 1) * static_cast<double>(rate) / static_cast<double>(last - first) : 0;
}

double goertzel(const std::vector<double>& x, size_t from, size_t n, double hz, int rate) {
  double k = 2 * std::cos(2 * M_PI * hz / rate), s1 = 0, s2 = 0;
  for (size_t i = from; i < from + n; i++) {
    double s = x[i] + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

template <typename T>
double rms(const std::vector<T>& s) {
  double sum = 0;
  for (T v : s) sum += static_cast<double>(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / s.size());
}

// The dominant candidate tone of each 20 ms window of channel 0 (-1: silence).
std::vector<double> toneTrack(const Wav& w, const std::vector<double>& candidates) {
  const size_t n = kRate / 50;
  std::vector<double> x = w.channel(0), out;
  for (size_t at = 0; at + n <= x.size(); at += n) {
    double best = -1, bestPower = 0, energy = 0;
    for (size_t i = at; i < at + n; i++) energy += x[i] * x[i];
    if (energy / n > 100 * 100) {
      for (double f : candidates) {
        double p = goertzel(x, at, n, f, kRate);
        if (p > bestPower) bestPower = p, best = f;
      }
    }
    out.push_back(best);
  }
  return out;
}

double secondsOf(const std::vector<double>& track, double f) {
  return std::count(track.begin(), track.end(), f) / 50.0;
}

// Byte offsets of the Ogg pages of a file.
std::vector<size_t> pageOffsets(const std::vector<uint8_t>& ogg) {
  std::vector<size_t> pages;
  for (size_t at = 0; at + 27 <= ogg.size();) {
    if (std::memcmp(ogg.data() + at, "OggS", 4) != 0) break;
    pages.push_back(at);
    size_t segments = ogg[at + 26], body = 0;
    for (size_t i = 0; i < segments; i++) body += ogg[at + 27 + i];
    at += 27 + segments + body;
  }
  return pages;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Captured = testutil::ScopedCapture;
using testutil::waitFor;

class PcmDecoder : public ::testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    char tmpl[] = "/tmp/velora_pcm_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Only the test configuration: "plughw:0,0" is the paced capture device.
    setenv("ALSA_CONFIG_PATH", VELORA_ALSA_TEST_CONF, 1);
    setenv("VELORA_PCM_SPEED", kSpeed, 1);
    unsetenv("VELORA_PCM_GAPS");
    quiet([] { ffmpeg_set_volume(65535); });
    g_spotify_c_data = spotify_c_data_t{};
  }

  void TearDown() override {
    ffmpeg_close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  static void quiet(const std::function<void()>& f) {
    Captured discarded;
    f();
  }

  std::string path(const std::string& name) const { return dir + "/" + name; }

  // Makes an Ogg Vorbis file with the shell command (OUT is replaced by its path).
  std::vector<uint8_t> makeOgg(const std::string& name, std::string cmd) {
    std::string out = path(name);
    cmd.replace(cmd.find("OUT"), 3, out);
    EXPECT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
    std::vector<uint8_t> b = readFile(out);
    EXPECT_GT(b.size(), 1000u) << cmd;
    return b;
  }
  std::vector<uint8_t> soxTone(const std::string& name, const std::string& format, double seconds, double hz) {
    return makeOgg(name, "sox -n " + format + " OUT synth " + std::to_string(seconds) + " sine " +
                             std::to_string(hz) + " vol 0.5");
  }

  void start(const std::string& capture) {
    setenv("VELORA_PCM_CAPTURE", path(capture).c_str(), 1);
    ffmpeg_start();
  }

  // Writes like the track player does: 1024 bytes at a time.
  static void feed(const std::vector<uint8_t>& data, size_t from = 0, size_t to = SIZE_MAX) {
    to = std::min(to, data.size());
    for (size_t at = from; at < to; at += 1024) {
      size_t n = std::min<size_t>(1024, to - at);
      ASSERT_EQ(ffmpeg_read_data(data.data() + at, 1, n), n);
    }
  }

  // Ends the data, lets the decoder play everything out and end by itself.
  static void finishAndWait() {
    rb_finish(&rb);
    ASSERT_TRUE(waitFor([] { return !ffmpeg_is_running(); }, 120s)) << "decoder did not end";
    ffmpeg_close();
  }

  Wav play(const std::vector<uint8_t>& ogg, const std::string& capture) {
    start(capture);
    feed(ogg);
    finishAndWait();
    return readWav(path(capture));
  }
};

TEST_F(PcmDecoder, PlaysTheStreamAs48kHz16BitWithItsChannelCount) {
  struct Case {
    const char* format;
    int channels;
    double seconds;
    double hz;
    int rate;
  };
  for (const Case& c : {Case{"-r 44100 -c 2", 2, 2.0, 440, 44100}, Case{"-r 22050 -c 1", 1, 1.5, 1000, 22050}}) {
    SCOPED_TRACE(c.format);
    auto ogg = soxTone("tone.ogg", c.format, c.seconds, c.hz);
    g_spotify_c_data = spotify_c_data_t{};
    Captured stdoutText;
    Wav w = play(ogg, "cap.wav");
    std::string out = stdoutText.take();

    EXPECT_EQ(w.rate, kRate);
    EXPECT_EQ(w.bits, 16);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_EQ(ffmpeg_stream_channels(), c.channels) << "the stream's own count is reported";
    EXPECT_EQ(ffmpeg_stream_sample_rate(), c.rate) << "the stream's own rate is reported";
    EXPECT_NEAR(w.seconds(), c.seconds, 0.03);
    for (int ch = 0; ch < w.channels; ch++) {
      EXPECT_NEAR(zeroCrossingHz(w.channel(ch), kRate), c.hz, c.hz * 0.005) << "channel " << ch;
    }
    EXPECT_NEAR(rms(w.samples), 0.5 * 32767 / std::sqrt(2.0), 300) << "full volume";
    // The clock and the record's position follow the decoded audio.
    EXPECT_NEAR(static_cast<double>(ffmpeg_get_playback_time_ms()), c.seconds * 1000, 30);
    EXPECT_GT(g_spotify_c_data.position_ms, 500u);
    EXPECT_LE(g_spotify_c_data.position_ms, c.seconds * 1000 + 30);

    EXPECT_TRUE(contains(out, "\n========== 音频流详细信息 ==========\n")) << out;
    EXPECT_TRUE(contains(out, " 编解码器       : vorbis\n")) << out;
    EXPECT_TRUE(contains(out, " 采样率         : " + std::string(c.format).substr(3, 5) + " Hz\n")) << out;
    EXPECT_TRUE(contains(out, " 声道数         : " + std::to_string(c.channels) + "\n")) << out;
    EXPECT_TRUE(contains(out, " 目标输出格式   : S16_LE (ALSA 标准交错格式)\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] 开始播放...\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] 清理资源...\n[Player] 退出。\n")) << out;
  }
}

TEST_F(PcmDecoder, VolumeScalesTheSamples) {
  auto ogg = soxTone("tone.ogg", "-r 44100 -c 2", 1.0, 440);
  Wav full = play(ogg, "full.wav");
  ASSERT_GT(rms(full.samples), 5000);
  for (auto [volume, factor] : {std::pair{32768, 0.5}, std::pair{0, 0.0}}) {
    SCOPED_TRACE(volume);
    quiet([v = volume] { ffmpeg_set_volume(v); });
    Wav w = play(ogg, "vol.wav");
    ASSERT_EQ(w.frames(), full.frames());
    EXPECT_NEAR(rms(w.samples) / rms(full.samples), factor, 0.002);
    if (factor == 0) {
      EXPECT_EQ(*std::max_element(w.samples.begin(), w.samples.end()), 0);
      EXPECT_EQ(*std::min_element(w.samples.begin(), w.samples.end()), 0);
    }
  }
}

// A volume set while paused applies to everything heard after the resume, the frames the
// device gave back at the pause too (they are written again on resume).
TEST_F(PcmDecoder, AVolumeSetWhilePausedAppliesFromTheResume) {
  setenv("VELORA_PCM_GAPS", "1", 1);  // the paused time is captured as silence
  setenv("VELORA_PCM_SPEED", "1", 1);
  auto ogg = soxTone("tone.ogg", "-r 44100 -c 2", 2.0, 440);
  start("cap.wav");
  feed(ogg, 0, 16384);
  ASSERT_TRUE(waitFor([] { return ffmpeg_get_playback_time_ms() >= 800; }, 60s));
  quiet([] { ffmpeg_pause(); });
  // Held once the device has nothing left to play.
  ASSERT_TRUE(waitFor([] { return ffmpeg_output_ends_in_ms() == 0; }, 10s));
  quiet([] { ffmpeg_set_volume(32768); });
  quiet([] { ffmpeg_resume(); });
  feed(ogg, 16384);
  finishAndWait();

  Wav w = readWav(path("cap.wav"));
  ASSERT_EQ(w.channels, 2);
  // The pause is where the sound fades out to (nearly) nothing; what follows it, past the
  // 5 ms fade-in, is the sound after the resume. Found on 1 ms blocks, however long the
  // device stood still.
  const size_t block = kRate / 1000;
  auto level = [&](size_t at) {
    return rms(std::vector<int16_t>(w.samples.begin() + 2 * at, w.samples.begin() + 2 * (at + block)));
  };
  size_t from = kRate / 10;
  while (from + block <= w.frames() && level(from) >= 1500) from += block;
  while (from + block <= w.frames() && level(from) < 1500) from += block;
  from += kRate * 5 / 1000;
  ASSERT_GT(w.frames(), from + kRate / 2) << "no pause found in the capture";
  std::vector<int16_t> after(w.samples.begin() + 2 * from, w.samples.end() - 2 * (kRate / 100));
  // Half of the tone's full-scale level (vol 0.5: an amplitude of half of full scale).
  EXPECT_NEAR(rms(after), 0.5 * 0.5 * 32767 / std::sqrt(2.0), 100);
  // Not one stretch of it louder: the first 100 ms after the resume are the frames given back.
  std::vector<int16_t> first(after.begin(), after.begin() + 2 * (kRate / 10));
  EXPECT_NEAR(rms(first), 0.5 * 0.5 * 32767 / std::sqrt(2.0), 100);
}

// Pause and resume, on a device that can pause in place and on one without pause support (the
// decoder takes back the frames the device has not played, fades out, and writes the rest
// again on resume, fading in): the output holds, and the sound around the pause is the whole
// track, nothing dropped or repeated, only faded out before the pause and in after it. A long
// pause (the device would have run dry) and a short one (most of the device's 0.5 s buffer
// still unplayed when the pause comes and when it ends).
TEST_F(PcmDecoder, PauseHoldsTheOutputAndResumeContinuesWithoutLoss) {
  setenv("VELORA_PCM_GAPS", "1", 1);  // paused and starved device time is captured as silence
  struct Case {
    const char* noPause;
    const char* speed;
    std::chrono::milliseconds pause;
    size_t minGapFrames;
  };
  // The long pauses run the device at twice real time (1 s of device time, twice its buffer):
  // faster, a decoder slowed down by the sanitizers on a loaded machine falls behind the device.
  for (const Case& c : {Case{"0", "2", 500ms, 3u * kRate / 4}, Case{"1", "2", 500ms, 3u * kRate / 4},
                        Case{"0", "1", 100ms, kRate / 10}, Case{"1", "1", 100ms, kRate / 10}}) {
    SCOPED_TRACE(std::string("no pause support: ") + c.noPause + ", speed " + c.speed);
    setenv("VELORA_PCM_NO_PAUSE", c.noPause, 1);
    setenv("VELORA_PCM_SPEED", c.speed, 1);
    auto ogg = soxTone("tone.ogg", "-r 44100 -c 2", 3.0, 440);
    Wav reference = play(ogg, "ref.wav");

    Captured stdoutText;
    start("cap.wav");
    // Part of the track first, so that the decoder cannot run far past the pause point.
    const size_t part = 16384;
    feed(ogg, 0, part);
    ASSERT_TRUE(waitFor([] { return ffmpeg_get_playback_time_ms() >= 800; }, 60s));
    ffmpeg_pause();
    EXPECT_EQ(g_spotify_c_data.play_status, SPOTIFY_PLAY_STATUS_PAUSED);
    // The decoder finishes the write in hand (one device period at most), then its clock
    // stands still.
    uint64_t held = 0;
    ASSERT_TRUE(waitFor(
        [&] {
          uint64_t before = ffmpeg_get_playback_time_ms();
          std::this_thread::sleep_for(200ms);
          held = ffmpeg_get_playback_time_ms();
          return held == before;
        },
        10s));
    std::this_thread::sleep_for(c.pause);
    EXPECT_EQ(ffmpeg_get_playback_time_ms(), held);
    ffmpeg_resume();
    EXPECT_EQ(g_spotify_c_data.play_status, SPOTIFY_PLAY_STATUS_PLAYING);
    feed(ogg, part);
    finishAndWait();
    std::string out = stdoutText.take();
    EXPECT_TRUE(contains(out, "[Player] 暂停播放...\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] 恢复播放...\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] 已恢复...\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] transitions fade (5 ms): the device gives back its unplayed frames\n")) << out;

    // The device went silent for the pause ...
    Wav w = readWav(path("cap.wav"));
    ASSERT_EQ(w.channels, 2);
    auto silentFrame = [](const Wav& s, size_t i) { return s.samples[2 * i] == 0 && s.samples[2 * i + 1] == 0; };
    // Drops every run of digital silence (8 frames or more: a tone never holds both channels at
    // exactly zero that long), so the pause and any starved moment of a loaded machine go;
    // reports the longest and the frame of the kept sound it came before.
    auto strip = [&](const Wav& s, size_t* longest, size_t* at) {
      std::vector<int16_t> kept;
      *longest = 0;
      *at = 0;
      for (size_t i = 0; i < s.frames();) {
        size_t j = i;
        while (j < s.frames() && silentFrame(s, j)) j++;
        if (j - i >= 8) {
          if (j - i > *longest) {
            *longest = j - i;
            *at = kept.size() / 2;
          }
        } else {
          if (j == i) j++;  // a sounding frame
          kept.insert(kept.end(), s.samples.begin() + 2 * i, s.samples.begin() + 2 * j);
        }
        i = j;
      }
      return kept;
    };
    size_t gap = 0, pausedAt = 0, refGap = 0, refGapAt = 0;
    std::vector<int16_t> sound = strip(w, &gap, &pausedAt);
    std::vector<int16_t> refSound = strip(reference, &refGap, &refGapAt);
    EXPECT_GE(gap, c.minGapFrames) << "silence while paused, frames";
    // ... and the sound around it is the whole track, nothing dropped or repeated: up to the
    // pause the track's beginning, after it the rest of the track. The 5 ms before the silence
    // are faded out and the 5 ms after it faded in; their quietest frames, exact zeros, go with
    // the silence (a few frames). The pause comes once 0.8 s is decoded, up to 0.5 s of it
    // still in the device, so 0.3 s to 0.8 s into the sound: the comparison is split where it
    // was, not at a fixed distance from the start.
    const size_t fade = kRate * 5 / 1000, maxZeroed = 8;
    ASSERT_LE(sound.size(), refSound.size()) << "frames repeated";
    const size_t zeroed = (refSound.size() - sound.size()) / 2;
    ASSERT_LE(zeroed, maxZeroed) << "frames dropped";
    ASSERT_GE(pausedAt, fade);
    ASSERT_LE(pausedAt + fade, sound.size() / 2);
    // How many frames of the capture from `at` on equal the reference's from `refAt` on.
    auto agreeing = [&](size_t refAt, size_t at, size_t frames) {
      auto ref = refSound.begin() + 2 * refAt;
      return static_cast<size_t>(std::mismatch(ref, ref + 2 * frames, sound.begin() + 2 * at).first - ref) / 2;
    };
    const size_t before = pausedAt - fade;
    EXPECT_EQ(agreeing(0, 0, before), before) << "sound before the pause, frames";
    const size_t after = sound.size() / 2 - pausedAt - fade;
    EXPECT_EQ(agreeing(refSound.size() / 2 - after, pausedAt + fade, after), after) << "sound after the pause, frames";
  }
  unsetenv("VELORA_PCM_NO_PAUSE");
}

// A pause, a resume, a skip (a stream abandoned in the middle) and a seek (the track again from
// a later point) fade instead of cutting the waveform; a track that ends and the next one run
// into each other unchanged. One capture of a chord (440, 660 and 2750 Hz), the paused and
// starved time in it as silence. A cut is a broadband click: the high-frequency energy (a third
// difference: gain 3e-4 at 440 Hz, 0.05 at 2750 Hz, 1 at 8 kHz, 8 at 24 kHz) of every 5 ms of
// the capture, around each transition too, stays near the music's own (the 2750 Hz partial);
// a cut of the chord at a random phase is ten to hundreds of times that.
TEST_F(PcmDecoder, TransitionsFadeInsteadOfCuttingTheWaveform) {
  setenv("VELORA_PCM_GAPS", "1", 1);
  auto chord = [&](const std::string& name, double seconds) {
    // Whole periods of every partial: the chord starts and ends at 0.
    return makeOgg(name, "ffmpeg -nostdin -v error -y -f lavfi -i "
                         "'aevalsrc=0.3*sin(2*PI*440*t)+0.15*sin(2*PI*660*t)+0.05*sin(2*PI*2750*t):s=48000:d=" +
                             std::to_string(seconds) + "' -ac 2 -c:a libvorbis -q:a 5 OUT");
  };
  auto first = chord("a.ogg", 1.5), second = chord("b.ogg", 1.0), third = chord("c.ogg", 1.0);
  Wav refFirst = play(first, "a.wav"), refSecond = play(second, "b.wav");
  // Real time: the next track is open long before the device has played what it was given.
  setenv("VELORA_PCM_SPEED", "1", 1);

  Captured stdoutText;
  start("cap.wav");
  feed(first);
  ASSERT_TRUE(waitFor([] { return ffmpeg_get_playback_time_ms() >= 700; }, 60s));
  ffmpeg_pause();
  // Held once the device has played the fade and stopped: it then holds nothing to play.
  ASSERT_TRUE(waitFor([] { return ffmpeg_output_ends_in_ms() == 0; }, 10s));
  ffmpeg_resume();
  // The first track ends and the next one follows it, as the track player does it.
  ASSERT_TRUE(waitFor([] { return rb_count(&rb) == 0 && rb_reader_waiting(&rb); }, 60s));
  ffmpeg_next_stream(0, -1.0);
  feed(second);
  ASSERT_TRUE(waitFor([] { return ffmpeg_get_playback_time_ms() >= 700; }, 60s));
  ffmpeg_next_stream(1, -1.0);  // skipped in the middle
  feed(third);
  ASSERT_TRUE(waitFor([] { return ffmpeg_get_playback_time_ms() >= 700; }, 60s));
  ffmpeg_next_stream(1, 0.5);  // sought: the track again, from 0.5 s
  feed(third);
  finishAndWait();
  std::string out = stdoutText.take();
  EXPECT_TRUE(contains(out, "[Player] transitions fade (5 ms): the device gives back its unplayed frames\n")) << out;

  Wav w = readWav(path("cap.wav"));
  ASSERT_EQ(w.channels, 2);
  const std::vector<double> x = w.channel(0);
  const size_t window = kRate / 200;  // 5 ms
  auto highEnergy = [&](size_t from) {
    double e = 0;
    for (size_t i = std::max<size_t>(from, 3); i < std::min(from + window, x.size()); i++) {
      double d3 = x[i] - 3 * x[i - 1] + 3 * x[i - 2] - x[i - 3];
      e += d3 * d3;
    }
    return e;
  };
  auto loud = [&](size_t from) {
    double e = 0;
    for (size_t i = from; i < std::min(from + window, x.size()); i++) e += x[i] * x[i];
    return e / window > 1000.0 * 1000.0;
  };
  // The music's own level: the median of the sounding windows.
  std::vector<double> music;
  for (size_t at = 0; at + window <= x.size(); at += window) {
    if (loud(at)) music.push_back(highEnergy(at));
  }
  ASSERT_GT(music.size(), 200u);
  std::nth_element(music.begin(), music.begin() + music.size() / 2, music.end());
  const double level = music[music.size() / 2];
  ASSERT_GT(level, 0);

  // The transitions: every run of digital silence (8 frames or more of exact zeros on both
  // channels) inside the capture, the pause, the skip and the seek.
  std::vector<std::pair<size_t, size_t>> silences;
  for (size_t i = 0; i < w.frames();) {
    size_t j = i;
    while (j < w.frames() && w.samples[2 * j] == 0 && w.samples[2 * j + 1] == 0) j++;
    if (j - i >= 8 && i > 0 && j < w.frames()) silences.emplace_back(i, j);
    i = j > i ? j : i + 1;
  }
  EXPECT_GE(silences.size(), 3u) << "the pause, the skip and the seek";
  auto loudest = [&](size_t from, size_t to) {
    double m = 0;
    for (size_t at = from; at < to && at + window <= x.size(); at += window / 4) m = std::max(m, highEnergy(at));
    return m;
  };
  const size_t around = kRate / 50;  // 20 ms on each side of a transition
  for (auto [from, to] : silences) {
    SCOPED_TRACE("silence from " + std::to_string(from * 1000.0 / kRate) + " ms to " + std::to_string(to * 1000.0 / kRate) +
                 " ms");
    EXPECT_LE(loudest(from - std::min(from, around), from + window), 3 * level) << "into the silence";
    EXPECT_LE(loudest(to - std::min(to, window), to + around), 3 * level) << "out of the silence";
  }
  EXPECT_LE(loudest(0, x.size()), 3 * level) << "anywhere";

  // Where the first track ends the second one begins, both untouched: the last 20 ms of the
  // first track as it plays alone, then the first 20 ms of the second.
  auto frames = [](const Wav& s, size_t from, size_t n) {
    return std::vector<int16_t>(s.samples.begin() + 2 * from, s.samples.begin() + 2 * (from + n));
  };
  const size_t n = kRate / 50;
  ASSERT_GE(refFirst.frames(), n);
  ASSERT_GE(refSecond.frames(), n);
  std::vector<int16_t> join = frames(refFirst, refFirst.frames() - n, n), head = frames(refSecond, 0, n);
  join.insert(join.end(), head.begin(), head.end());
  EXPECT_NE(std::search(w.samples.begin(), w.samples.end(), join.begin(), join.end()), w.samples.end())
      << "the tracks do not run into each other unchanged";
}

TEST_F(PcmDecoder, SeekForwardSkipsToTheTarget) {
  // 400 Hz for 4 s, 700 Hz for 2 s, 1000 Hz for 3 s.
  auto ogg = makeOgg("steps.ogg",
                     "ffmpeg -nostdin -v error -y -f lavfi -i "
                     "'aevalsrc=0.5*sin(2*PI*if(lt(t\\,4)\\,400\\,if(lt(t\\,6)\\,700\\,1000))*t):s=44100:d=9' "
                     "-ac 2 -c:a libvorbis -q:a 3 OUT");
  Captured stdoutText;
  start("cap.wav");
  // Feed in small steps and ask for the seek once 0.5 s has played: at that point far less
  // than 4 s of data has been fed, so no 700 Hz can have been decoded before the jump.
  bool sought = false;
  for (size_t at = 0; at < ogg.size(); at += 1024) {
    feed(ogg, at, at + 1024);
    if (!sought) {
      ASSERT_TRUE(waitFor([] { return rb_count(&rb) == 0; }, 60s));
      if (ffmpeg_get_playback_time_ms() >= 500) {
        ffmpeg_seek(7.0);
        sought = true;
      }
    }
  }
  ASSERT_TRUE(sought);
  finishAndWait();
  std::string out = stdoutText.take();
  EXPECT_TRUE(contains(out, "[Player] 请求到 7.00秒\n")) << out;
  EXPECT_TRUE(contains(out, "[Player] 请求快进到 7.00 秒，正在跳过数据...\n")) << out;
  EXPECT_TRUE(contains(out, "[Player] 已到达目标时间，开始解码播放...\n")) << out;

  Wav w = readWav(path("cap.wav"));
  std::vector<double> track = toneTrack(w, {400, 700, 1000});
  EXPECT_LE(secondsOf(track, 700), 0.02) << "the skipped part was played";
  auto firstHigh = std::find(track.begin(), track.end(), 1000.0);
  ASSERT_NE(firstHigh, track.end());
  EXPECT_GE(secondsOf(track, 400), 0.45);
  EXPECT_EQ(std::count(firstHigh, track.end(), 400.0), 0);
  // 7 s to 9 s, less up to two packets: the first one after the target and the codec's
  // warm-up packet after the flush.
  EXPECT_NEAR(secondsOf(track, 1000), 1.95, 0.06);
  EXPECT_NEAR(static_cast<double>(ffmpeg_get_playback_time_ms()), 9000, 60);
}

TEST_F(PcmDecoder, TracksBackToBackWithRingResetBetweenThem) {
  auto first = soxTone("a.ogg", "-r 44100 -c 2", 2.0, 440);
  for (const char* format : {"-r 44100 -c 2", "-r 48000 -c 1"}) {
    SCOPED_TRACE(format);
    auto second = soxTone("b.ogg", format, 2.0, 1000);
    Captured stdoutText;
    start("cap.wav");
    feed(first);
    // What the track player does between two tracks.
    ffmpeg_drain();
    // The ring is empty once the decoder has taken the bytes; the track player then waits
    // until the decoder has played them all (it waits for more) before it moves on.
    ASSERT_TRUE(waitFor([] { return rb_count(&rb) == 0 && rb_reader_waiting(&rb); }, 60s));
    ffmpeg_next_stream(0, -1.0);
    feed(second);
    finishAndWait();
    std::string out = stdoutText.take();
    EXPECT_TRUE(contains(out, "[Player] 开始排空缓冲区...\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] 缓冲区排空完成，剩余: 0 字节\n")) << out;
    EXPECT_TRUE(contains(out, "[Player] FFmpeg 解码器已 flush\n")) << out;

    Wav w = readWav(path("cap.wav"));
    EXPECT_EQ(w.channels, 2) << "the device keeps the first stream's layout";
    std::vector<double> track = toneTrack(w, {440, 1000});
    auto firstSecond = std::find(track.begin(), track.end(), 1000.0);
    EXPECT_EQ(std::count(firstSecond, track.end(), 440.0), 0);
    EXPECT_NEAR(secondsOf(track, 440), 2.0, 0.1);
    EXPECT_NEAR(secondsOf(track, 1000), 2.0, 0.1);
    EXPECT_EQ(std::count(track.begin(), track.end(), -1.0), 0) << "no silence inside";
    // Both channels carry the second track (a mono one is spread over both).
    size_t mid = w.frames() - kRate;
    EXPECT_NEAR(zeroCrossingHz(w.channel(1, mid), kRate), 1000, 5);
    // At the level it was made at, as the first one: a mono track spread over two channels is
    // not 3 dB quieter than a stereo one.
    for (int ch = 0; ch < 2; ch++) {
      EXPECT_NEAR(rms(w.channel(ch, mid, mid + kRate / 2)), 0.5 * 32767 / std::sqrt(2.0), 300) << "channel " << ch;
    }
    EXPECT_NEAR(static_cast<double>(ffmpeg_get_playback_time_ms()), 2000, 200) << "clock restarted for track 2";
  }
}

// A new stream abandons the one being played in the middle of an Ogg page, with the demuxer
// holding the rest of that page and the device holding audio decoded ahead: not one sample of
// the old stream is played after it. Two ways in: a track abandoned for another one, and a
// seek (the same track's head, then bytes from the middle of a page; the packets before the
// target are skipped).
TEST_F(PcmDecoder, NothingReadBeforeANewStreamIsPlayedAfterIt) {
  // 400 Hz for 4 s, 700 Hz for 2 s, 1000 Hz for 3 s.
  auto steps = makeOgg("steps.ogg",
                       "ffmpeg -nostdin -v error -y -f lavfi -i "
                       "'aevalsrc=0.5*sin(2*PI*if(lt(t\\,4)\\,400\\,if(lt(t\\,6)\\,700\\,1000))*t):s=44100:d=9' "
                       "-ac 2 -c:a libvorbis -q:a 3 OUT");
  auto other = soxTone("b.ogg", "-r 44100 -c 2", 2.0, 1500);
  const std::vector<size_t> pages = pageOffsets(steps);
  ASSERT_GT(pages.size(), 8u);
  const size_t head = ogg_head_length(steps.data(), steps.size());
  ASSERT_GT(head, 0u);
  ASSERT_LT(head, 16384u);
  EXPECT_NE(std::find(pages.begin(), pages.end(), head), pages.end()) << "the head ends at a page boundary";
  EXPECT_EQ(ogg_head_length(steps.data(), head - 1), 0u) << "a cut head is not a head";
  EXPECT_EQ(ogg_head_length(steps.data() + pages[3], steps.size() - pages[3]), 0u) << "no head in the middle";

  struct Case {
    const char* name;
    bool seek;
  };
  for (const Case& c : {Case{"another track", false}, Case{"seek to 7 s", true}}) {
    SCOPED_TRACE(c.name);
    Captured stdoutText;
    start("cap.wav");
    // About 2 s of the steps, cut in the middle of a page; the decoder plays the pages before
    // the cut and waits for the rest of that page.
    size_t cut = 0;
    for (size_t p : pages) {
      if (p > steps.size() / 4) break;
      cut = p;
    }
    cut += 100;
    feed(steps, 0, cut);
    ASSERT_TRUE(waitFor([] { return rb_count(&rb) == 0 && rb_reader_waiting(&rb) && ffmpeg_get_playback_time_ms() >= 1000; },
                        60s));
    if (c.seek) {
      ffmpeg_next_stream(1, 7.0);
      EXPECT_EQ(ffmpeg_get_playback_time_ms(), 7000u) << "the clock is at the target at once";
      feed(steps, 0, head);
      feed(steps, steps.size() * 6 / 9 + 333);  // about 6 s, inside a page
    } else {
      ffmpeg_next_stream(1, -1.0);
      EXPECT_EQ(ffmpeg_get_playback_time_ms(), 0u);
      feed(other);
    }
    finishAndWait();
    std::string out = stdoutText.take();
    EXPECT_TRUE(contains(out, "[Player] output of an abandoned stream dropped\n")) << out;

    Wav w = readWav(path("cap.wav"));
    const double next = c.seek ? 1000 : 1500;
    std::vector<double> track = toneTrack(w, {400, 700, 1000, 1500});
    auto first = std::find(track.begin(), track.end(), next);
    ASSERT_NE(first, track.end());
    EXPECT_EQ(std::count(first, track.end(), 400.0), 0) << "the old stream after the new one";
    EXPECT_EQ(std::count(track.begin(), track.end(), 700.0), 0) << "the skipped part was played";
    EXPECT_EQ(std::count(first, track.end(), -1.0), 0) << "a gap inside the new stream";
    EXPECT_GE(secondsOf(track, 400), 0.5);
    EXPECT_LE(secondsOf(track, 400), 2.3) << "more of the old stream than was fed";
    EXPECT_NEAR(secondsOf(track, next), 2.0, 0.1);
    EXPECT_NEAR(static_cast<double>(ffmpeg_get_playback_time_ms()), c.seek ? 9000 : 2000, 60);
  }
}

// A stream that cannot be decoded ends only itself: its bytes are dropped, it is reported as
// failed, and the next stream plays.
TEST_F(PcmDecoder, AStreamThatCannotBeDecodedEndsOnlyItself) {
  std::string text;
  while (text.size() < 65536) text += "this is not an audio stream\n";
  std::vector<uint8_t> junk(text.begin(), text.end());
  auto ogg = soxTone("tone.ogg", "-r 44100 -c 2", 1.0, 440);

  Captured stderrText(true);
  start("cap.wav");
  feed(ogg);
  ASSERT_TRUE(waitFor([] { return rb_count(&rb) == 0 && rb_reader_waiting(&rb); }, 60s));
  ffmpeg_next_stream(0, -1.0);
  // The format probe takes up to 1 MiB before it gives up; the bytes keep coming meanwhile.
  for (int i = 0; i < 64 && !ffmpeg_stream_failed(); i++) feed(junk);
  ASSERT_TRUE(waitFor([] { return ffmpeg_stream_failed() != 0; }, 60s));
  ASSERT_TRUE(waitFor([] { return rb_count(&rb) == 0; }, 60s)) << "the failed stream's bytes are taken";
  EXPECT_TRUE(ffmpeg_is_running());
  ffmpeg_next_stream(0, -1.0);
  EXPECT_FALSE(ffmpeg_stream_failed());
  feed(ogg);
  finishAndWait();
  std::string err = stderrText.take();
  EXPECT_TRUE(contains(err, "[Player] the stream cannot be decoded")) << err;

  Wav w = readWav(path("cap.wav"));
  std::vector<double> track = toneTrack(w, {440});
  EXPECT_NEAR(secondsOf(track, 440), 2.0, 0.1) << "both good streams played";
}

TEST_F(PcmDecoder, DeviceUnderrunIsRecoveredWithoutLosingAudio) {
  auto ogg = soxTone("tone.ogg", "-r 44100 -c 2", 8.0, 440);  // half of it is far more than the probe takes
  Wav reference = play(ogg, "ref.wav");

  Captured stderrText(true);
  start("cap.wav");
  feed(ogg, 0, ogg.size() / 2);
  // Starve the decoder: once it waits on the empty ring it has handed everything to the
  // device, which then runs dry within its 0.5 s buffer (62 ms at speed 8).
  ASSERT_TRUE(waitFor([] { return rb_reader_waiting(&rb) && ffmpeg_get_playback_time_ms() > 1000; }, 60s));
  std::this_thread::sleep_for(500ms);
  feed(ogg, ogg.size() / 2);
  finishAndWait();
  std::string err = stderrText.take();
  EXPECT_TRUE(contains(err, "underrun")) << err;

  Wav w = readWav(path("cap.wav"));
  EXPECT_EQ(w.frames(), reference.frames());
  EXPECT_TRUE(w.samples == reference.samples) << "audio differs from an undisturbed run";
}

TEST_F(PcmDecoder, CloseReleasesAWriterWaitingOnAPausedDecoder) {
  auto ogg = soxTone("tone.ogg", "-r 44100 -c 2", 2.0, 440);
  std::vector<uint8_t> data = ogg;
  while (data.size() < 2 * RB_SIZE) data.insert(data.end(), ogg.begin(), ogg.end());

  Captured stdoutText;
  start("cap.wav");
  ffmpeg_pause();
  auto writer = std::async(std::launch::async, [&] {
    size_t total = 0;
    for (size_t at = 0; at < data.size(); at += 1024) {
      size_t n = ffmpeg_read_data(data.data() + at, 1, std::min<size_t>(1024, data.size() - at));
      if (n == 0) break;
      total += n;
    }
    return total;
  });
  ASSERT_TRUE(waitFor([] { return ffmpeg_decoder_ready() != 0; }, 60s)) << "stream never opened";
  ASSERT_TRUE(waitFor([] { return rb_count(&rb) > RB_SIZE - 1024; }, 60s)) << "ring never filled";
  EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout) << "writer should wait for room";

  ffmpeg_close();  // returns once the decoder thread has ended
  ASSERT_EQ(writer.wait_for(30s), std::future_status::ready) << "writer still blocked after close";
  EXPECT_LT(writer.get(), data.size());
  EXPECT_FALSE(ffmpeg_is_running());
  EXPECT_FALSE(ffmpeg_decoder_ready());
  EXPECT_EQ(ffmpeg_read_data(data.data(), 1, 1024), 0u) << "nobody reads the ring any more";
  std::string out = stdoutText.take();
  EXPECT_TRUE(contains(out, "[Player] 暂停播放...\n")) << out;
  EXPECT_TRUE(contains(out, "[Player] 退出。\n")) << out;

  // A new start plays again.
  Wav w = play(ogg, "again.wav");
  EXPECT_NEAR(w.seconds(), 2.0, 0.03);
}

TEST_F(PcmDecoder, StreamThatCannotBeOpenedEndsTheDecoder) {
  std::string text;
  while (text.size() < 65536) text += "this is not an audio stream\n";
  std::vector<uint8_t> junk(text.begin(), text.end());

  Captured stdoutText;
  Captured stderrText(true);
  start("cap.wav");
  feed(junk);
  rb_finish(&rb);
  bool ended = waitFor([] { return !ffmpeg_is_running(); }, 60s);
  std::string err = stderrText.take();
  std::string out = stdoutText.take();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(contains(err, "无法打开输入流\n")) << err;
  EXPECT_TRUE(contains(out, "[Player] 数据流已结束，放弃重试\n")) << out;
  EXPECT_TRUE(contains(out, "[Player] 退出。\n")) << out;
  EXPECT_FALSE(ffmpeg_decoder_ready());
  EXPECT_EQ(ffmpeg_read_data(junk.data(), 1, 1024), 0u);
  EXPECT_FALSE(fs::exists(path("cap.wav"))) << "the sound device was never opened";
}

}  // namespace
