// The byte ring between the track player and the decoder, and the decoder's small helpers
// that need no sound device (volume, FFmpeg read callback).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "ffmpeg_player.h"
#include "ring_buff.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;

// A private ring on the heap (256 KiB), so that these tests never touch the decoder's `rb`.
struct Ring {
  std::unique_ptr<ByteRing> r{new ByteRing};
  Ring() {
    if (rb_init(r.get()) != 0) throw std::bad_alloc();
  }
  ~Ring() { rb_destroy(r.get()); }
  ByteRing* get() { return r.get(); }
};

uint8_t pattern(uint64_t i) { return static_cast<uint8_t>((i * 131u + (i >> 9)) % 251u); }

void fill(ByteRing* ring, size_t bytes) {
  std::vector<uint8_t> block(1024, 0x5a);
  while (bytes > 0) {
    size_t n = bytes < block.size() ? bytes : block.size();
    ASSERT_EQ(rb_write(ring, block.data(), n), n);
    bytes -= n;
  }
}

TEST(ByteRing, StreamsBytesInOrderAcrossWrapsWhileBothSidesBlock) {
  Ring ring;
  const uint64_t total = 3 * RB_SIZE + 12345;  // wraps several times
  std::thread writer([&] {
    std::vector<uint8_t> chunk(1024);
    uint64_t sent = 0;
    for (size_t k = 0; sent < total; k++) {
      size_t n = 1 + (k * 7919u) % 1024u;  // 1..1024 bytes, like the track player's reads
      if (n > total - sent) n = static_cast<size_t>(total - sent);
      for (size_t j = 0; j < n; j++) chunk[j] = pattern(sent + j);
      ASSERT_EQ(rb_write(ring.get(), chunk.data(), n), n);
      sent += n;
    }
    rb_finish(ring.get());
  });

  std::vector<uint8_t> buf(4096);
  uint64_t got = 0;
  uint64_t mismatches = 0;
  for (size_t k = 0; k < 10 * total; k++) {  // bounded: every read but the last returns >= 1 byte
    size_t want = 1 + (k * 104729u) % buf.size();
    size_t n = rb_read(ring.get(), buf.data(), want);
    if (n == 0) break;
    ASSERT_LE(n, want);
    for (size_t j = 0; j < n; j++) mismatches += buf[j] != pattern(got + j);
    got += n;
  }
  writer.join();
  EXPECT_EQ(got, total);
  EXPECT_EQ(mismatches, 0u);
  EXPECT_EQ(rb_count(ring.get()), 0u);
}

// A 1024-byte write into a ring holding 261121 bytes has to wait; each way of letting it go.
TEST(ByteRing, WriteIntoFullRingWaitsUntilReleased) {
  struct Case {
    const char* name;
    std::function<void(ByteRing*)> release;
    size_t expect_written;
    size_t expect_count;
  };
  const std::vector<Case> cases = {
      {"reader takes one byte",
       [](ByteRing* r) {
         uint8_t b;
         ASSERT_EQ(rb_read(r, &b, 1), 1u);
       },
       1024, RB_SIZE},
      {"ring reset (next track)", [](ByteRing* r) { rb_reset(r); }, 1024, 1024},
      {"ring finished", [](ByteRing* r) { rb_finish(r); }, 0, RB_SIZE - 1023},
      {"ring closed (decoder gone)", [](ByteRing* r) { rb_close(r); }, 0, RB_SIZE - 1023},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring;
    fill(ring.get(), RB_SIZE - 1023);  // 261121 bytes
    ASSERT_EQ(rb_count(ring.get()), RB_SIZE - 1023);

    std::vector<uint8_t> block(1024, 0xa5);
    auto writer = std::async(std::launch::async, [&] { return rb_write(ring.get(), block.data(), block.size()); });
    // Still waiting after a while (a write that does not wait returns at once).
    EXPECT_EQ(writer.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(rb_count(ring.get()), RB_SIZE - 1023);

    c.release(ring.get());
    ASSERT_EQ(writer.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(writer.get(), c.expect_written);
    EXPECT_EQ(rb_count(ring.get()), c.expect_count);
  }
}

TEST(ByteRing, ReaderEndsOnFinishedOrClosedRingAndResetReopensIt) {
  Ring ring;
  uint8_t buf[16];
  // Held data is still delivered after the finish, then reads return 0 at once.
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(rb_write(ring.get(), data, 5), 5u);
  rb_finish(ring.get());
  EXPECT_EQ(rb_read(ring.get(), buf, 3), 3u);
  EXPECT_EQ(rb_read(ring.get(), buf, 16), 2u);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(rb_read(ring.get(), buf, 16), 0u);
  EXPECT_EQ(rb_write(ring.get(), data, 5), 0u) << "a finished ring takes no more data";
  // FFmpeg's read callback turns that 0 into end of file.
  EXPECT_EQ(avio_read_packet(ring.get(), buf, 16), AVERROR_EOF);

  // Reset starts a new stream: writes and reads work again.
  rb_reset(ring.get());
  ASSERT_EQ(rb_write(ring.get(), data, 5), 5u);
  EXPECT_EQ(avio_read_packet(ring.get(), buf, 16), 5);

  // A reader waiting on an empty ring is released by a finish and by a close.
  for (auto end : {rb_finish, rb_close}) {
    rb_reset(ring.get());
    auto reader = std::async(std::launch::async, [&] { return rb_read(ring.get(), buf, 16); });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    end(ring.get());
    ASSERT_EQ(reader.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0u);
  }
  // Closed stays closed across a reset (nobody will read it); only rb_open clears it.
  rb_reset(ring.get());
  EXPECT_EQ(rb_write(ring.get(), data, 5), 0u);
  rb_open(ring.get());
  EXPECT_EQ(rb_write(ring.get(), data, 5), 5u);
  EXPECT_EQ(rb_bit_rate(ring.get()), RB_DEFAULT_BIT_RATE);
}

TEST(ByteRing, WriteLargerThanTheRingIsRefusedInsteadOfWaitingForever) {
  Ring ring;
  std::vector<uint8_t> big(RB_SIZE + 1, 1);
  std::string err = testutil::captureStderr([&] { EXPECT_EQ(rb_write(ring.get(), big.data(), big.size()), 0u); });
  EXPECT_NE(err.find("can never fit"), std::string::npos) << err;
  EXPECT_EQ(rb_count(ring.get()), 0u);
  // Exactly the ring's size fits.
  EXPECT_EQ(rb_write(ring.get(), big.data(), RB_SIZE), RB_SIZE);
}

TEST(PcmVolume, ApplyVolumeScalesTowardZero) {
  struct Case {
    int volume;
    std::vector<int16_t> in, out;
  };
  const std::vector<Case> cases = {
      {50, {-3, 3, 32767, -32768, 1, -1}, {-1, 1, 16383, -16384, 0, 0}},
      {0, {-3, 3, 32767, -32768}, {0, 0, 0, 0}},
      {-7, {100, -100}, {0, 0}},
      {100, {-3, 3, 32767, -32768}, {-3, 3, 32767, -32768}},
      {150, {-3, 32767}, {-3, 32767}},
      {1, {32767, -32768, 99, -99}, {327, -327, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int16_t> s = c.in;
    apply_volume(s.data(), static_cast<int>(s.size()) / 2, 2, c.volume);
    EXPECT_EQ(s, c.out) << "volume " << c.volume;
  }
  apply_volume(nullptr, 4, 2, 50);  // no samples: nothing to do
}

TEST(PcmVolume, SetVolumeMapsTheRemoteScaleToPercent) {
  const std::vector<std::pair<int, int>> cases = {
      {65535, 100}, {32768, 50}, {655, 0}, {656, 1}, {0, 0}, {70000, 100}, {-5, 0}};
  for (auto [volume, percent] : cases) {
    std::string out = testutil::captureStdout([&] { ffmpeg_set_volume(volume); });
    EXPECT_EQ(out, "[Player] 音量设置为: " + std::to_string(percent) + "%\n") << volume;
  }
  ffmpeg_set_volume(65535);
}

}  // namespace
