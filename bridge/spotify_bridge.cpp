#include "spotify_bridge.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Logger.h"
#include "Settings.h"
#include "fw_log.h"
#include "spotify_data.h"
#include "spotify_player.h"

#define BRIDGE_TAG "\033[31m[Spotify FW_UDS][%s:%d]\033[0m "

spotify_bridge_t g_br;

namespace {

const uint8_t kAnswer[] = {0x02, 0x06, 0x23};
const uint8_t kTrackInfoMagic[] = {0x02, 0x05, 0x25, 0x14};
const int kReconnectMs = 500;
const time_t kHeartbeatSeconds = 5;
const int kRecvWaitMs = 50;
const int kMaxFramesPerTurn = 8;
// Longest device id and user name of the controller's init record that are kept.
const size_t kInitTextMax = 63;
const size_t kInitUserMax = 255;

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void answer(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len) {
  (void)uds_client_send(&g_br.client, cmd1, cmd2, payload, len);
}

// A text of the record as it goes out: empty when its length byte is 0, otherwise the stored
// text (never longer than its field).
size_t recordText(unsigned lenByte, const char* field, size_t cap) {
  return lenByte == 0 ? 0 : strnlen(field, cap - 1);
}

// A record that describes no track: never initialised, or initialised or cleared and not
// filled since. Both are answered with the zero record.
bool holdsNoTrack(const spotify_c_data_t* trk) {
  return trk == nullptr || (trk->name_len == 0 && trk->artist_len == 0 && trk->album_len == 0 &&
                            trk->image_url_len == 0 && trk->duration_ms == 0);
}

void answerTrackInfo() {
  uint8_t out[SPOTIFY_TRACK_INFO_HEADER_LEN + 3 * 127 + 511];
  memset(out, 0, SPOTIFY_TRACK_INFO_HEADER_LEN);
  memcpy(out, kTrackInfoMagic, sizeof(kTrackInfoMagic));
  // A copy: the main and decoder threads write the record meanwhile.
  spotify_c_data_t record;
  const spotify_c_data_t* trk = spotify_c_data_copy(&g_spotify_c_data, &record) ? &record : nullptr;
  if (holdsNoTrack(trk)) {
    fw_log(FW_LOG_INF, BRIDGE_TAG "------------------------------>   trk  is NULL\n", "handle_player_msg", __LINE__);
    out[14] = 2;
    answer(FW_CMD1_SPOTIFY, FW_CMD2_SPOTIFY_PLAYER, out, SPOTIFY_TRACK_INFO_HEADER_LEN);
    return;
  }
  put32(out + 4, trk->position_ms);
  put32(out + 8, static_cast<uint32_t>(trk->duration_ms));
  out[12] = trk->play_status;
  out[14] = static_cast<uint8_t>(trk->channels);
  put32(out + 16, static_cast<uint32_t>(trk->sample_rate));
  const struct {
    unsigned lenByte;
    const char* text;
    size_t cap;
  } texts[] = {{trk->name_len, trk->name, sizeof(trk->name)},
               {trk->artist_len, trk->artist, sizeof(trk->artist)},
               {trk->album_len, trk->album, sizeof(trk->album)},
               {trk->image_url_len, trk->image_url, sizeof(trk->image_url)}};
  size_t off = SPOTIFY_TRACK_INFO_HEADER_LEN;
  for (size_t i = 0; i < 4; ++i) {
    size_t n = recordText(texts[i].lenByte, texts[i].text, texts[i].cap);
    put32(out + 24 + 4 * i, static_cast<uint32_t>(n));
    memcpy(out + off, texts[i].text, n);
    off += n;
  }
  answer(FW_CMD1_SPOTIFY, FW_CMD2_SPOTIFY_PLAYER, out, static_cast<uint16_t>(off));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The hub's socket path: the controller_socket setting. Never destroyed: the bridge thread
// keeps using it while the process exits.
const std::string& hubPath() {
  static const std::string* path = new std::string(velora::setting("controller_socket"));
  return *path;
}

int64_t wallMs() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Woken { kTimeout, kStop, kFrame };

// Waits until the hub's link has something to read (kFrame), spotify_bridge_stop was called
// (kStop) or `timeoutMs` passed (kTimeout). The thread sleeps in here between events instead
// of polling the link in short turns, so a silent hub costs one wake-up per heartbeat.
Woken waitForWork(int linkFd, int timeoutMs) {
  struct pollfd fds[2];
  fds[0].fd = g_br.wakeFd;
  fds[0].events = POLLIN;
  fds[1].fd = linkFd;
  fds[1].events = POLLIN;
  const nfds_t n = linkFd >= 0 ? 2 : 1;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    int rc = poll(fds, n, timeoutMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return Woken::kTimeout;  // treated like a turn without news
    if (fds[0].revents != 0 || !g_br.running.load(std::memory_order_relaxed)) return Woken::kStop;
    if (rc == 0) return Woken::kTimeout;
    return Woken::kFrame;  // readable, closed or failed: the receive tells which
  }
}

void* bridge_thread(void*) {
  pthread_setname_np(pthread_self(), "fw_bridge");
  const uds_app_info_t app = {SPOTIFY_APP_ID, SPOTIFY_APP_NAME};
  time_t lastHeartbeat = 0;
  while (g_br.running.load(std::memory_order_relaxed)) {
    if (!g_br.connected) {
      fw_log(FW_LOG_INF, BRIDGE_TAG "connecting to UDS...\n", __func__, __LINE__);
      if (uds_client_start(&g_br.client, &app, hubPath().c_str()) != 0) {
        (void)waitForWork(-1, kReconnectMs);
        continue;
      }
      g_br.client.callback = on_msg;
      g_br.connected = 1;
      lastHeartbeat = 0;
      fw_log(FW_LOG_INF, BRIDGE_TAG "spotify bridge connected to controller\n", __func__, __LINE__);
    }

    time_t now = time(nullptr);
    if (lastHeartbeat == 0 || now - lastHeartbeat >= kHeartbeatSeconds) {
      if (uds_client_send(&g_br.client, FW_CMD1_LINK, FW_CMD2_HEARTBEAT, nullptr, 0) != 0) {
        fw_log(FW_LOG_WRN, BRIDGE_TAG "HB fail, reconnect\n", __func__, __LINE__);
        uds_client_close(&g_br.client);
        g_br.connected = 0;
        continue;
      }
      lastHeartbeat = now;
    }

    // Sleep until the hub sends something or the next heartbeat is due (wall clock, as the
    // heartbeat's own pace is counted).
    int64_t untilHeartbeat = static_cast<int64_t>(lastHeartbeat + kHeartbeatSeconds) * 1000 - wallMs();
    if (untilHeartbeat < 0) untilHeartbeat = 0;
    Woken why = waitForWork(g_br.client.fd, static_cast<int>(untilHeartbeat) + 1);
    if (why != Woken::kFrame) continue;
    // Up to 8 frames in a row, each awaited 50 ms once the first has arrived.
    for (int i = 0; i < kMaxFramesPerTurn && g_br.running.load(std::memory_order_relaxed); ++i) {
      int rc = uds_client_recv(&g_br.client, kRecvWaitMs);
      if (rc == -3) {
        // The hub closed the link (or it failed): reconnect now rather than at the next
        // heartbeat, and never spin on a descriptor that stays readable at its end.
        fw_log(FW_LOG_WRN, BRIDGE_TAG "link to controller lost, reconnect\n", __func__, __LINE__);
        uds_client_close(&g_br.client);
        g_br.connected = 0;
        break;
      }
      if (rc != 0) break;
    }
  }
  if (g_br.connected) {
    // An orderly close: the hub hears the goodbye before the socket goes away, so it can tell
    // a process that ended from one that crashed or lost its link.
    if (uds_client_send(&g_br.client, FW_CMD1_LINK, FW_CMD2_GOODBYE, nullptr, 0) == 0) {
      fw_log(FW_LOG_INF, BRIDGE_TAG "goodbye sent to controller\n", __func__, __LINE__);
    } else {
      fw_log(FW_LOG_WRN, BRIDGE_TAG "goodbye could not be sent\n", __func__, __LINE__);
    }
    uds_client_close(&g_br.client);
    g_br.connected = 0;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void spotify_bridge_init(int unused) {
  (void)unused;
  int expected = 0;
  if (!g_br.running.compare_exchange_strong(expected, 1)) return;
  memset(&g_br.client, 0, sizeof(g_br.client));
  g_br.client.fd = -1;
  g_br.connected = 0;
  g_br.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g_br.wakeFd < 0) {
    fw_log(FW_LOG_ERR, BRIDGE_TAG "bridge wake-up descriptor failed\n", __func__, __LINE__);
    g_br.running.store(0);
    return;
  }
  (void)hubPath();  // read the setting here, before the thread runs
  if (pthread_create(&g_br.thread, nullptr, bridge_thread, nullptr) != 0) {
    fw_log(FW_LOG_ERR, BRIDGE_TAG "bridge thread create failed\n", __func__, __LINE__);
    g_br.running.store(0);
    close(g_br.wakeFd);
    g_br.wakeFd = -1;
    return;
  }
  fw_log(FW_LOG_INF, BRIDGE_TAG "spotify bridge started\n", __func__, __LINE__);
}

void spotify_bridge_stop(void) {
  int expected = 1;
  if (g_br.running.compare_exchange_strong(expected, 0)) {
    g_br.stopping = 1;
    const uint64_t one = 1;
    (void)!write(g_br.wakeFd, &one, sizeof(one));
  }
}

void spotify_bridge_deinit(void) {
  spotify_bridge_stop();
  if (!g_br.stopping) return;
  g_br.stopping = 0;
  // The wake-up ends the thread's wait at once (a connection attempt in progress ends within
  // its own time-outs), says goodbye to the hub and closes the link.
  pthread_join(g_br.thread, nullptr);
  close(g_br.wakeFd);
  g_br.wakeFd = -1;
  fw_log(FW_LOG_INF, BRIDGE_TAG "spotify bridge stopped\n", __func__, __LINE__);
}

void handle_init(const uint8_t* payload, uint16_t len) {
  if (len < 6) {
    fw_log(FW_LOG_ERR, BRIDGE_TAG "spotify init payload too short: %u\n", __func__, __LINE__, len);
  } else {
    size_t a = get16(payload), b = get16(payload + 2), c = get16(payload + 4);
    if (a + b + c > static_cast<size_t>(len) - 6) {
      fw_log(FW_LOG_ERR, BRIDGE_TAG "spotify init payload length mismatch\n", __func__, __LINE__);
    } else {
      std::string deviceId(reinterpret_cast<const char*>(payload + 6), a < kInitTextMax ? a : kInitTextMax);
      std::string user(reinterpret_cast<const char*>(payload + 6 + a), b < kInitUserMax ? b : kInitUserMax);
      // Texts end at an embedded terminator, as a C string would; control characters from the
      // controller are escaped so they cannot forge a log line.
      deviceId = velora::logSafe(deviceId.c_str());
      user = velora::logSafe(user.c_str(), kInitUserMax);
      fw_log(FW_LOG_INF, BRIDGE_TAG "spotify init: device_id=%s user=%s\n", __func__, __LINE__, deviceId.c_str(),
             user.c_str());
    }
  }
  answer(FW_CMD1_SPOTIFY, FW_CMD2_SPOTIFY_INIT, kAnswer, sizeof(kAnswer));
}

void handle_player_msg(const uint8_t* payload, uint16_t len) {
  if (len < 4) return;
  unsigned code = payload[3];
  if (code != SPOTIFY_CTRL_TRACK_INFO) {
    fw_log(FW_LOG_INF, BRIDGE_TAG "spotify player ctrl=%u\n", __func__, __LINE__, code);
  }
  switch (code) {
    case 1:
      spotify_player_next();
      break;
    case 2:
      spotify_player_previous();
      break;
    case 3:
      spotify_player_toggle_play_pause();
      break;
    case 4:
    case 6:
      // One call that looks at the state and acts on it: a remote play or pause that comes
      // between a look and a toggle would turn the command into its opposite.
      spotify_player_set_paused(1);
      break;
    case 5:
      spotify_player_set_paused(0);
      break;
    case 7:
      spotify_player_set_repeat_mode(2);
      break;
    case 8:
      spotify_player_set_repeat_mode(1);
      break;
    case 9:
      spotify_player_set_shuffle_mode(spotify_player_get_shufflemode() == 0 ? 1 : 0);
      break;
    case 10:
      spotify_player_set_repeat_mode(0);
      break;
    case SPOTIFY_CTRL_TRACK_INFO:
      answerTrackInfo();
      break;
    default:
      fw_log(FW_LOG_WRN, BRIDGE_TAG "spotify unknown ctrl=%u\n", __func__, __LINE__, code);
      break;
  }
}

void on_msg(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len) {
  if (cmd1 == FW_CMD1_LINK && cmd2 == FW_CMD2_HEARTBEAT) {
    answer(FW_CMD1_LINK, FW_CMD2_HEARTBEAT, kAnswer, sizeof(kAnswer));
  } else if (cmd1 == FW_CMD1_SPOTIFY) {
    switch (cmd2) {
      case FW_CMD2_SPOTIFY_VERSION: {
        uint8_t out[sizeof(kAnswer) + sizeof(SPOTIFY_APP_VERSION) - 1];
        memcpy(out, kAnswer, sizeof(kAnswer));
        memcpy(out + sizeof(kAnswer), SPOTIFY_APP_VERSION, sizeof(SPOTIFY_APP_VERSION) - 1);
        answer(FW_CMD1_SPOTIFY, FW_CMD2_SPOTIFY_VERSION, out, sizeof(out));
        break;
      }
      case FW_CMD2_SPOTIFY_INIT:
        handle_init(payload, len);
        break;
      case FW_CMD2_SPOTIFY_PLAYER:
        handle_player_msg(payload, len);
        break;
      default:
        fw_log(FW_LOG_WRN, BRIDGE_TAG "spotify unknown cmd2=0x%02x len=%u\n", __func__, __LINE__, cmd2, len);
        break;
    }
  } else {
    fw_log(FW_LOG_WRN, BRIDGE_TAG "unexpected cmd1=0x%02x cmd2=0x%02x\n", __func__, __LINE__, cmd1, cmd2);
  }
}

}  // extern "C"
