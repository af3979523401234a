// The controller link from the hub's side: the bytes a hub writes to the daemon, read as
// length-prefixed messages (uds_recv_msg, with oversized ones dropped), decoded as frames
// (fw_frame_decode) and handled by on_msg with every command group; the daemon's answers go
// back on the same link and are read and decoded again. The current-track record that the
// track-information query reads is set from the input too.
//
// Input: byte 0 selects the record (0: never initialised, 1: initialised and empty, 2: a
// track whose texts come from the next bytes, 3: a track with texts at their longest), the
// rest is the hub's byte stream. Each byte stream is also decoded as one frame directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "spotify_bridge.h"
#include "spotify_data.h"

namespace {

// Drains and decodes what the daemon wrote back.
void readAnswers(int fd) {
  uint8_t buf[UDS_MSG_BUF_SIZE];
  size_t seen = 0;
  for (int i = 0; i < 64; ++i) {
    int n = uds_recv_msg(fd, buf, sizeof(buf), 0);
    if (n < 0) break;
    fw_frame_t frame;
    int len = fw_frame_decode(buf, static_cast<size_t>(n), &frame);
    seen += static_cast<size_t>(len < 0 ? 0 : len);
  }
  fuzzsupport::keep(seen);
}

uint32_t u32(fuzzsupport::Reader& in) {
  uint32_t hi = in.u16();
  return (hi << 16) | in.u16();
}

void setRecord(uint8_t mode, fuzzsupport::Reader& in) {
  spotify_c_data_t empty{};
  g_spotify_c_data = empty;
  if (mode == 0) return;
  spotify_c_data_init(&g_spotify_c_data);
  if (mode == 1) return;
  std::string texts[5];
  for (auto& t : texts) {
    if (mode == 2) {
      std::vector<uint8_t> b = in.bytes(in.u8());
      t.assign(b.begin(), b.end());
    } else {
      t.assign(600, 'x');
    }
  }
  spotify_c_data_set_current_track(&g_spotify_c_data, texts[0].c_str(), texts[1].c_str(), texts[2].c_str(),
                                   static_cast<int32_t>(u32(in)), texts[3].c_str(), static_cast<int32_t>(u32(in)),
                                   in.u8(), in.u8(), texts[4].c_str());
  g_spotify_c_data.position_ms = u32(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  fuzzsupport::Reader in(data, size);
  setRecord(in.u8() % 4, in);

  const uint8_t* stream = data + (size - in.left());
  size_t streamSize = in.left();
  fw_frame_t frame;
  fuzzsupport::keep(static_cast<size_t>(fw_frame_decode(stream, streamSize, &frame) + 8));

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
  fuzzsupport::enlargeBuffers(sv[0]);
  fuzzsupport::enlargeBuffers(sv[1]);
  fuzzsupport::writeAll(sv[1], stream, streamSize);
  shutdown(sv[1], SHUT_WR);

  g_br.client.fd = sv[0];
  g_br.client.registered = 1;
  g_br.client.callback = on_msg;
  // Every call takes at least one byte of the stream or ends it.
  for (size_t i = 0; i <= streamSize; ++i) {
    int rc = uds_client_recv(&g_br.client, 0);
    readAnswers(sv[1]);
    if (rc == -3 || rc == -5) break;
  }
  g_br.client.fd = -1;
  g_br.client.registered = 0;
  close(sv[0]);
  close(sv[1]);
  return 0;
}
