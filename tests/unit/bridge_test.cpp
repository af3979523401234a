// The controller link's framing and messages over a socket pair, and the command handling
// with its answers, driven through on_msg on a link whose other end the test reads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "spotify_bridge.h"
#include "spotify_data.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes be16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// The link's message: a 4-byte big-endian length, then the frame. Sized once and filled in
// place (growing a 4-byte vector by the frame trips GCC 12's -Warray-bounds at -O3).
Bytes message(const Bytes& frame) {
  size_t n = frame.size();
  Bytes out(4 + n);
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  std::copy(frame.begin(), frame.end(), out.begin() + 4);
  return out;
}

void writeAll(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size())); }

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void closeEnd(int i) {
    close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

TEST(FrameCodec, Encode) {
  struct Case {
    const char* name;
    uint8_t cmd1, cmd2;
    Bytes payload;
    size_t capacity;
    int result;
    const char* frame;
  };
  const Case cases[] = {
      {"heartbeat without payload", 0, 1, {}, 8192, 6, "000600000001"},
      {"registration of this app", 0, 2, hex("0673706f74696679"), 8192, 14, "000e0008000206" "73706f74696679"},
      {"exactly the capacity", 6, 1, hex("020623"), 9, 9, "0009000306" "01020623"},
      {"one byte over the capacity", 6, 1, hex("020623"), 8, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.capacity + 4, 0xEE);
    int rc = fw_frame_encode(c.cmd1, c.cmd2, c.payload.data(), static_cast<uint16_t>(c.payload.size()), out.data(),
                             c.capacity);
    EXPECT_EQ(rc, c.result);
    if (rc > 0) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + rc), hex(c.frame));
    }
  }
  // A payload whose frame would overflow the 16-bit total length.
  Bytes big(0xFFFF, 0);
  Bytes out(0x10010);
  EXPECT_EQ(fw_frame_encode(6, 0, big.data(), 0xFFFA, out.data(), out.size()), -1);
}

TEST(FrameCodec, Decode) {
  struct Case {
    const char* name;
    const char* bytes;
    int result;
    uint8_t cmd1, cmd2;
    const char* payload;
  };
  const Case cases[] = {
      {"empty payload", "000600000001", 0, 0, 1, ""},
      {"payload", "0009000306010" "20623", 3, 6, 1, "020623"},
      {"bytes after the frame are left alone", "000700010003" "00" "ffff", 1, 0, 3, "00"},
      {"payload shorter than total", "000800010003" "0000", 1, 0, 3, "00"},
      {"shorter than a header", "0006000000", -1, 0, 0, ""},
      {"total below the header", "000500000001", -4, 0, 0, ""},
      {"payload length beyond total", "000700020001" "00", -4, 0, 0, ""},
      {"buffer shorter than total", "000900030601" "0206", -1, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes in = hex(c.bytes);
    fw_frame_t frame;
    int rc = fw_frame_decode(in.data(), in.size(), &frame);
    EXPECT_EQ(rc, c.result);
    if (rc >= 0) {
      EXPECT_EQ(frame.cmd1, c.cmd1);
      EXPECT_EQ(frame.cmd2, c.cmd2);
      EXPECT_EQ(Bytes(frame.payload, frame.payload + frame.len), hex(c.payload));
    }
  }
}

TEST(UdsLink, ReceiveResults) {
  uint8_t buf[UDS_MSG_BUF_SIZE];
  {
    SocketPair sp;
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 0), -5);  // nothing there
    writeAll(sp.fd[0], hex("00000000"));
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 1000), 0);  // empty message
    writeAll(sp.fd[0], hex("0000"));
    sp.closeEnd(0);
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 1000), -4);  // header cut short
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 1000), -3);  // closed
  }
  {
    // A body that ends early is a failed read, not a message.
    SocketPair sp;
    writeAll(sp.fd[0], hex("00000009000900030601"));
    sp.closeEnd(0);
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 1000), -3);
  }
}

TEST(UdsLink, OversizedMessageIsDroppedAndTheNextOneIsRead) {
  SocketPair sp;
  uint8_t buf[UDS_MSG_BUF_SIZE];
  // 8193 bytes that look like frames themselves: read as a new message they would be taken
  // for a heartbeat.
  Bytes big = hex("00002001");
  for (int i = 0; i < 8193 / 6 + 1; ++i) {
    Bytes f = hex("000600000001");
    big.insert(big.end(), f.begin(), f.end());
  }
  big.resize(4 + 8193);
  Bytes next = message(hex("000900030601020623"));
  // The writer runs beside the reader: the socket buffer may be smaller than both messages.
  std::string out = testutil::captureLog([&] {
    std::thread writer([&] {
      writeAll(sp.fd[0], big);
      writeAll(sp.fd[0], next);
    });
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 5000), -1);
    EXPECT_EQ(uds_recv_msg(sp.fd[1], buf, sizeof(buf), 5000), 9);
    writer.join();
  });
  EXPECT_EQ(Bytes(buf, buf + 9), hex("000900030601020623"));
  EXPECT_NE(out.find("[ERR]"), std::string::npos) << out;
  EXPECT_NE(out.find("[uds_recv_msg:"), std::string::npos) << out;
  EXPECT_NE(out.find("] Message too big: 8193 > 8192"), std::string::npos) << out;
}

namespace {
std::vector<std::pair<int, Bytes>> g_received;
void recordFrame(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len) {
  g_received.emplace_back(cmd1 << 8 | cmd2, Bytes(payload, payload + len));
}
}  // namespace

TEST(UdsLink, FrameWhoseLengthDisagreesWithItsMessageIsDropped) {
  SocketPair sp;
  uds_client_t client{};
  client.fd = sp.fd[1];
  client.registered = 1;
  client.callback = recordFrame;
  g_received.clear();
  // Four bytes after the frame that its total length does not count; then a frame that
  // claims more than its message holds; then a good one.
  writeAll(sp.fd[0], message(hex("000a000406f7" "00000001" "00000000")));
  writeAll(sp.fd[0], message(hex("000e000406f7" "00000001")));
  writeAll(sp.fd[0], message(hex("000a000406f7" "00000004")));
  std::string out = testutil::captureLog([&] {
    EXPECT_EQ(uds_client_recv(&client, 1000), -4);
    EXPECT_EQ(uds_client_recv(&client, 1000), -1);
    EXPECT_EQ(uds_client_recv(&client, 1000), 0);
  });
  client.fd = -1;
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].first, 0x06f7);
  EXPECT_EQ(g_received[0].second, hex("00000004"));
  EXPECT_NE(out.find("] Frame length 10 differs from message length 14: dropped"), std::string::npos) << out;
}

TEST(UdsLink, SendWritesLengthAndFrameAndFailsOnAClosedPeer) {
  SocketPair sp;
  Bytes frame = hex("000600000001");
  EXPECT_EQ(uds_send_msg(sp.fd[0], frame.data(), static_cast<uint32_t>(frame.size())), 0);
  uint8_t got[10];
  ASSERT_EQ(read(sp.fd[1], got, sizeof(got)), 10);
  EXPECT_EQ(Bytes(got, got + 10), hex("00000006000600000001"));
  // The peer is gone: the send fails, the process is not ended by SIGPIPE.
  sp.closeEnd(1);
  std::string out = testutil::captureLog(
      [&] { EXPECT_EQ(uds_send_msg(sp.fd[0], frame.data(), static_cast<uint32_t>(frame.size())), -3); });
  EXPECT_NE(out.find("tarvix send failed (len=6 off=0)"), std::string::npos) << out;
}

// on_msg answers on g_br's link; the test holds the hub's end.
class CommandHandling : public testing::Test {
 protected:
  void SetUp() override {
    g_br.client.fd = sp.fd[0];
    g_br.client.registered = 1;
    spotify_c_data_t empty{};
    g_spotify_c_data = empty;
  }
  void TearDown() override {
    g_br.client.fd = -1;
    g_br.client.registered = 0;
  }
  // The next frame the app sent, or an empty vector when none is waiting.
  Bytes nextAnswer() {
    uint8_t buf[UDS_MSG_BUF_SIZE];
    int n = uds_recv_msg(sp.fd[1], buf, sizeof(buf), 0);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
  }
  std::string handle(uint8_t cmd1, uint8_t cmd2, const Bytes& payload) {
    return testutil::captureLog(
        [&] { on_msg(cmd1, cmd2, payload.data(), static_cast<uint16_t>(payload.size())); });
  }
  SocketPair sp;
};

TEST_F(CommandHandling, AnswersAndLogLines) {
  Bytes init70 = be16(70);
  for (const Bytes& part : {be16(3), be16(0), Bytes(70, 'd'), Bytes{'b', 'o', 'b'}}) {
    init70.insert(init70.end(), part.begin(), part.end());
  }
  struct Case {
    const char* name;
    uint8_t cmd1, cmd2;
    Bytes payload;
    const char* answer;  // frame sent back, "" for none
    std::string log;     // expected in the output, "" for no output
  };
  const Case cases[] = {
      {"controller heartbeat", 0, 1, {}, "000900030001020623", ""},
      {"version query", 6, 1, hex("00"), "00160010" "0601" "020623" "73706f746966795f302e312e30", ""},
      {"init", 6, 0, hex("000300040000" "646576" "75736572"), "000900030600020623",
       "[INF]"},
      {"init: device id and user", 6, 0, hex("000300040000" "646576" "75736572"), "000900030600020623",
       "[handle_init:"},
      {"init: the texts", 6, 0, hex("000300040000" "646576" "75736572"), "000900030600020623",
       "spotify init: device_id=dev user=user\n"},
      {"init: too short", 6, 0, hex("0003000400"), "000900030600020623", "spotify init payload too short: 5\n"},
      {"init: length mismatch", 6, 0, hex("000300040001" "646576" "75736572"), "000900030600020623",
       "spotify init payload length mismatch\n"},
      {"init: control characters of the controller's texts escaped", 6, 0,
       hex("000300050000" "646576" "610d0a1b62"), "000900030600020623", "device_id=dev user=a\\r\\n\\x1bb\n"},
      {"init: device id of 70 cut to 63, user after all of it", 6, 0, init70, "000900030600020623",
       "device_id=" + std::string(63, 'd') + " user=bob\n"},
      {"unknown app command", 6, 0x55, hex("0102"), "", "spotify unknown cmd2=0x55 len=2\n"},
      {"unknown group", 7, 2, {}, "", "[WRN]"},
      {"unknown group: the command", 7, 2, {}, "", "[on_msg:"},
      {"unknown group: the values", 7, 2, {}, "", "unexpected cmd1=0x07 cmd2=0x02\n"},
      {"registration answer out of turn", 0, 3, hex("00"), "", "unexpected cmd1=0x00 cmd2=0x03\n"},
      {"player command shorter than 4 bytes", 6, 0xF7, hex("000000"), "", ""},
      {"unknown player code", 6, 0xF7, hex("00000063"), "", "spotify unknown ctrl=99\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = handle(c.cmd1, c.cmd2, c.payload);
    EXPECT_EQ(nextAnswer(), hex(c.answer));
    if (c.log.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.log), std::string::npos) << out;
      EXPECT_NE(out.find("\033[31m[Spotify FW_UDS]["), std::string::npos) << out;
    }
  }
}

TEST_F(CommandHandling, PlayerCommandsReachThePlayerFunctions) {
  // Without a session every control call reports the missing facade; pause (4, 6) and play
  // (5) are one call each that looks at the state itself.
  struct Case {
    uint8_t code;
    bool reachesControl;
  };
  const Case cases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, true},
                        {6, true}, {7, true}, {8, true}, {9, true}, {10, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    std::string out = handle(6, 0xF7, Bytes{0, 0, 0, c.code});
    EXPECT_NE(out.find("[handle_player_msg:"), std::string::npos) << out;
    EXPECT_NE(out.find("spotify player ctrl=" + std::to_string(c.code) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("SpotifyApi not initialized, call spotify_player_init() first") != std::string::npos,
              c.reachesControl)
        << out;
    EXPECT_EQ(nextAnswer(), Bytes());
  }
}

TEST_F(CommandHandling, TrackInformation) {
  const Bytes query = hex("00000014");
  // Before the record is initialised, and while it holds no track (initialised, or cleared
  // when playback stopped): the zero record with two channels.
  for (bool initialised : {false, true}) {
    SCOPED_TRACE(initialised);
    if (initialised) spotify_c_data_init(&g_spotify_c_data);
    g_spotify_c_data.position_ms = 0;
    std::string out = handle(6, 0xF7, query);
    EXPECT_NE(out.find("------------------------------>   trk  is NULL\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("spotify player ctrl"), std::string::npos) << out;
    EXPECT_EQ(nextAnswer(), hex("002e0028" "06f7" "02052514" "00000000" "00000000" "00" "00" "02" "00" "00000000"
                                "00000000" "00000000" "00000000" "00000000" "00000000"));
  }

  // A playing track: header fields from the record, then the four texts, cut as stored.
  spotify_c_data_init(&g_spotify_c_data);
  g_spotify_c_data.position_ms = 1500;
  std::string longName(200, 'n');
  std::string url = "https://i.example/image/" + std::string(600, 'f');
  spotify_c_data_set_current_track(&g_spotify_c_data, longName.c_str(), "", "Pure Tones", 4000, url.c_str(), 48000,
                                   2, 1, "OGG_VORBIS_160");
  std::string out = handle(6, 0xF7, query);
  EXPECT_EQ(out.find("trk  is NULL"), std::string::npos) << out;
  Bytes got = nextAnswer();
  ASSERT_GE(got.size(), 6u + 40u);
  Bytes p(got.begin() + 6, got.end());
  Bytes header = hex("02052514" "000005dc" "00000fa0" "01" "00" "02" "00" "0000bb80" "00000000"
                     "0000007f" "00000000" "0000000a" "000001ff");
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 40), header);
  std::string texts(p.begin() + 40, p.end());
  EXPECT_EQ(texts, std::string(127, 'n') + "Pure Tones" + url.substr(0, 511));
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 6),
            Bytes({static_cast<uint8_t>((p.size() + 6) >> 8), static_cast<uint8_t>(p.size() + 6),
                   static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size()), 0x06, 0xF7}));
}
