#include "uds_client.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "fw_log.h"
#include "heartbeat.h"

namespace {

// The one message buffer of the link, shared by sending and receiving. Only the bridge
// thread uses it; the payload handed to a callback is a copy, so an answer may reuse it.
uint8_t g_msg_buf[UDS_MSG_BUF_SIZE];

const int kConnectRetryMs = 50;
const int kRegistrationWaitMs = 3000;
const int kSendWaitMs = 100;
const int kSendMaxWaits = 20;

// While the hub's socket stays missing, or keeps being someone else's, each attempt would log
// the same line: it is written once, and the count when a connection is made.
velora::RepeatFold g_connectTimeoutFold;
velora::RepeatFold g_peerRefusedFold;

long long monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Waits until fd is readable (or writable); 1 ready, 0 timed out, -1 failed. poll rather than
// select: a descriptor number above FD_SETSIZE must not overflow a set.
int waitFd(int fd, bool forWrite, int timeoutMs) {
  struct pollfd p;
  p.fd = fd;
  p.events = forWrite ? POLLOUT : POLLIN;
  p.revents = 0;
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  return rc < 0 ? -1 : (rc == 0 ? 0 : 1);
}

// Reads exactly n bytes; n, 0 when the peer closed first, fewer when interrupted part-way,
// or -1 on failure.
ssize_t recvExact(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, buf + got, n - got, MSG_WAITALL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return got == 0 ? 0 : static_cast<ssize_t>(got);
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

int uds_socket_create() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    fw_log(FW_LOG_ERR, "[%s:%d] socket() failed: %s", __func__, __LINE__, strerror(errno));
    return -3;
  }
  return fd;
}

}  // namespace

extern "C" {

int fw_frame_encode(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len, uint8_t* out,
                    size_t capacity) {
  size_t total = static_cast<size_t>(len) + FW_FRAME_HEADER_LEN;
  if (out == nullptr || total > capacity || total > 0xFFFF) return -1;
  put16(out, static_cast<uint16_t>(total));
  put16(out + 2, len);
  out[4] = cmd1;
  out[5] = cmd2;
  if (len > 0 && payload != nullptr) memcpy(out + FW_FRAME_HEADER_LEN, payload, len);
  return static_cast<int>(total);
}

int fw_frame_decode(const uint8_t* buf, size_t size, fw_frame_t* out) {
  if (buf == nullptr || size < FW_FRAME_HEADER_LEN) return -1;
  uint16_t total = get16(buf);
  uint16_t len = get16(buf + 2);
  if (total < FW_FRAME_HEADER_LEN || len > total - FW_FRAME_HEADER_LEN) return -4;
  if (size < total) return -1;
  out->total = total;
  out->len = len;
  out->cmd1 = buf[4];
  out->cmd2 = buf[5];
  if (len > 0) memcpy(out->payload, buf + FW_FRAME_HEADER_LEN, len);
  return len;
}

int uds_client_connect(const char* path, int timeout_ms) {
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  size_t pathLen = strlen(path);
  if (pathLen >= sizeof(addr.sun_path)) {
    // A cut path would name another socket.
    fw_log(FW_LOG_ERR, "[%s:%d] socket path longer than %zu bytes: %s", __func__, __LINE__,
           sizeof(addr.sun_path) - 1, path);
    return -3;
  }
  memcpy(addr.sun_path, path, pathLen);

  int fd = uds_socket_create();
  if (fd < 0) return fd;
  long long start = monotonicMs();
  for (;;) {
    velora_heartbeat();
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0) {
      fw_log_fold_end(g_connectTimeoutFold, FW_LOG_ERR);
      fw_log(FW_LOG_INF, "[%s:%d] Connected to UDS server %s", __func__, __LINE__, path);
      return fd;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ECONNREFUSED) {
      if (monotonicMs() - start >= timeout_ms) {
        fw_log_fold(g_connectTimeoutFold, FW_LOG_ERR, "[%s:%d] Connect timeout after %dms", __func__, __LINE__,
                    timeout_ms);
        close(fd);
        return -5;
      }
      usleep(kConnectRetryMs * 1000);
      continue;
    }
    fw_log(FW_LOG_ERR, "[%s:%d] connect() failed: %s", __func__, __LINE__, strerror(err));
    close(fd);
    return -3;
  }
}

int uds_send_msg(int fd, const uint8_t* frame, uint32_t len) {
  uint8_t header[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                       static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  const size_t all = static_cast<size_t>(len) + sizeof(header);
  size_t off = 0;
  int waits = 0;
  while (off < all) {
    struct iovec iov[2];
    int count = 0;
    if (off < sizeof(header)) {
      iov[count].iov_base = header + off;
      iov[count].iov_len = sizeof(header) - off;
      ++count;
      if (len > 0) {
        iov[count].iov_base = const_cast<uint8_t*>(frame);
        iov[count].iov_len = len;
        ++count;
      }
    } else {
      iov[count].iov_base = const_cast<uint8_t*>(frame) + (off - sizeof(header));
      iov[count].iov_len = all - off;
      ++count;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    // Never SIGPIPE: a hub that went away is a failed send, not the end of the process.
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      waits = 0;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (++waits > kSendMaxWaits) {
        fw_log(FW_LOG_ERR, "[%s:%d] tarvix send timeout 2s (len=%u off=%zu): %s", __func__, __LINE__, len, off,
               strerror(errno));
        return -5;
      }
      if (waitFd(fd, true, kSendWaitMs) < 0 && errno != EINTR) {
        fw_log(FW_LOG_ERR, "[%s:%d] tarvix send failed (len=%u off=%zu): %s", __func__, __LINE__, len, off,
               strerror(errno));
        return -3;
      }
      continue;
    }
    fw_log(FW_LOG_ERR, "[%s:%d] tarvix send failed (len=%u off=%zu): %s", __func__, __LINE__, len, off,
           n == 0 ? "nothing written" : strerror(errno));
    return -3;
  }
  return 0;
}

int uds_recv_msg(int fd, uint8_t* buf, uint32_t capacity, int timeout_ms) {
  int ready = waitFd(fd, false, timeout_ms);
  if (ready < 0) {
    fw_log(FW_LOG_ERR, "[%s:%d] select() failed: %s", __func__, __LINE__, strerror(errno));
    return -3;
  }
  if (ready == 0) return -5;

  uint8_t header[4];
  ssize_t r = recvExact(fd, header, sizeof(header));
  if (r < 0) {
    fw_log(FW_LOG_ERR, "[%s:%d] recv header failed: %s", __func__, __LINE__, strerror(errno));
    return -3;
  }
  if (r == 0) return -3;
  if (r < 4) return -4;
  uint32_t n = (static_cast<uint32_t>(header[0]) << 24) | (static_cast<uint32_t>(header[1]) << 16) |
               (static_cast<uint32_t>(header[2]) << 8) | header[3];
  if (n == 0) return 0;
  if (n > capacity) {
    fw_log(FW_LOG_ERR, "[%s:%d] Message too big: %u > %u", __func__, __LINE__, n, capacity);
    // The body is read and dropped, so the next message starts where the hub put it.
    uint32_t left = n;
    while (left > 0) {
      size_t chunk = left < capacity ? left : capacity;
      ssize_t got = recvExact(fd, buf, chunk);
      if (got <= 0 || static_cast<size_t>(got) < chunk) {
        fw_log(FW_LOG_ERR, "[%s:%d] recv body failed: %s", __func__, __LINE__,
               got < 0 ? strerror(errno) : "closed by peer");
        return -3;
      }
      left -= static_cast<uint32_t>(chunk);
    }
    return -1;
  }
  r = recvExact(fd, buf, n);
  if (r < 0 || static_cast<uint32_t>(r) < n) {
    fw_log(FW_LOG_ERR, "[%s:%d] recv body failed: %s", __func__, __LINE__, r < 0 ? strerror(errno) : "closed by peer");
    return -3;
  }
  return static_cast<int>(n);
}

int uds_check_peer(int fd, long long hub_uid) {
  struct ucred peer;
  socklen_t size = sizeof(peer);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer)) {
    fw_log_fold(g_peerRefusedFold, FW_LOG_ERR, "[%s:%d] Hub refused: its user cannot be read: %s", __func__, __LINE__,
                strerror(errno));
    return -8;
  }
  if (hub_uid == UDS_ANY_HUB_USER || peer.uid == 0 || static_cast<long long>(peer.uid) == hub_uid) {
    fw_log_fold_end(g_peerRefusedFold, FW_LOG_ERR);
    return 0;
  }
  fw_log_fold(g_peerRefusedFold, FW_LOG_ERR,
              "[%s:%d] Hub refused: the socket's process runs as uid %u, not root or hub_uid %lld", __func__, __LINE__,
              static_cast<unsigned>(peer.uid), hub_uid);
  return -8;
}

int uds_client_start(uds_client_t* client, const uds_app_info_t* app, const char* path, long long hub_uid) {
  memset(client, 0, sizeof(*client));
  client->fd = -1;
  client->appId = app->app_id;

  int fd = uds_client_connect(path, 5000);
  if (fd < 0) return fd;
  // Whoever made the socket first gets the track information and may send player commands:
  // only the hub's own user is talked to.
  int peer = uds_check_peer(fd, hub_uid);
  if (peer != 0) {
    close(fd);
    return peer;
  }
  client->fd = fd;

  uint8_t reg[1 + UDS_APP_NAME_MAX];
  reg[0] = app->app_id;
  size_t nameLen = app->name != nullptr ? strnlen(app->name, UDS_APP_NAME_MAX) : 0;
  if (nameLen > 0) memcpy(reg + 1, app->name, nameLen);
  int total = fw_frame_encode(FW_CMD1_LINK, FW_CMD2_REGISTER, reg, static_cast<uint16_t>(1 + nameLen), g_msg_buf,
                              sizeof(g_msg_buf));
  int rc = uds_send_msg(fd, g_msg_buf, static_cast<uint32_t>(total));
  if (rc == 0) {
    rc = uds_recv_msg(fd, g_msg_buf, sizeof(g_msg_buf), kRegistrationWaitMs);
    if (rc > 0) {
      fw_frame_t answer;
      int len = fw_frame_decode(g_msg_buf, static_cast<size_t>(rc), &answer);
      if (len > 0 && answer.cmd1 == FW_CMD1_LINK && answer.cmd2 == FW_CMD2_REGISTER_ANSWER &&
          answer.payload[0] == 0) {
        client->registered = 1;
        fw_log(FW_LOG_INF, "[%s:%d] Registered as app_id=%u", __func__, __LINE__, app->app_id);
        return 0;
      }
      rc = -4;
    } else if (rc == 0 || rc == -1) {
      rc = -4;  // an empty or oversized message is no registration answer
    }
  }
  if (rc == -4) fw_log(FW_LOG_ERR, "[%s:%d] Registration rejected", __func__, __LINE__);
  uds_client_close(client);
  return rc;
}

int uds_client_send(uds_client_t* client, uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len) {
  if (!client->registered || client->fd < 0) return -7;
  int total = fw_frame_encode(cmd1, cmd2, payload, len, g_msg_buf, sizeof(g_msg_buf));
  if (total < 0) return -1;
  return uds_send_msg(client->fd, g_msg_buf, static_cast<uint32_t>(total));
}

int uds_client_recv(uds_client_t* client, int timeout_ms) {
  if (!client->registered || client->fd < 0) return -7;
  int n = uds_recv_msg(client->fd, g_msg_buf, sizeof(g_msg_buf), timeout_ms);
  if (n < 0) return n;
  // The decoded copy is large; one per process, used by this thread only.
  static fw_frame_t frame;
  int len = fw_frame_decode(g_msg_buf, static_cast<size_t>(n), &frame);
  if (len < 0) return len;
  if (frame.total != n) {
    // The message length and the frame's own total length must agree: a frame with bytes
    // after it is not taken as a command.
    fw_log(FW_LOG_ERR, "[%s:%d] Frame length %u differs from message length %d: dropped", __func__, __LINE__,
           static_cast<unsigned>(frame.total), n);
    return -4;
  }
  if (client->callback != nullptr) client->callback(frame.cmd1, frame.cmd2, frame.payload, frame.len);
  return 0;
}

void uds_client_close(uds_client_t* client) {
  if (client->fd >= 0) close(client->fd);
  client->fd = -1;
  client->registered = 0;
}

}  // extern "C"
