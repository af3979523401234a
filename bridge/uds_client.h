/*
 * The controller link: frames, length-prefixed messages on a UNIX-domain stream socket, and a
 * client that registers with the device controller's hub.
 *
 * Message on the socket: 4-byte big-endian length N, then N frame bytes.
 * Frame: total length (2, header included), payload length L (2), cmd1 (group), cmd2, payload.
 */
#ifndef VELORA_UDS_CLIENT_H
#define VELORA_UDS_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FW_FRAME_HEADER_LEN 6
/* A frame's total length is a 16-bit value, so its payload never exceeds this. */
#define FW_FRAME_MAX_PAYLOAD (0xFFFF - FW_FRAME_HEADER_LEN)
/* The one message buffer of the link: the largest message sent or received. */
#define UDS_MSG_BUF_SIZE 8192
#define UDS_DEFAULT_PATH "/tmp/app_fw_uds"
#define UDS_APP_NAME_MAX 31

/* Link-level commands (group 0). */
#define FW_CMD1_LINK 0
#define FW_CMD2_HEARTBEAT 1
#define FW_CMD2_REGISTER 2
#define FW_CMD2_REGISTER_ANSWER 3
#define FW_CMD2_GOODBYE 9

typedef struct fw_frame {
  uint16_t total;
  uint16_t len;
  uint8_t cmd1;
  uint8_t cmd2;
  uint8_t payload[FW_FRAME_MAX_PAYLOAD];
} fw_frame_t;

typedef void (*uds_msg_cb)(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len);

/* How this app registers with the hub. */
typedef struct uds_app_info {
  uint8_t app_id;
  const char* name;
} uds_app_info_t;

/* One client of the hub. Used by one thread only. */
typedef struct uds_client {
  int fd; /* -1 when not open */
  uint8_t appId;
  int registered;
  uds_msg_cb callback;
} uds_client_t;

/* Writes the frame into out; its total length, or -1 when it does not fit `capacity`. */
int fw_frame_encode(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len, uint8_t* out,
                    size_t capacity);
/* Reads a frame from buf: the payload length, -1 (buffer shorter than the header or the frame)
 * or -4 (inconsistent lengths). */
int fw_frame_decode(const uint8_t* buf, size_t size, fw_frame_t* out);

/* Connects to the socket at path, retrying every 50 ms while it is missing or refused; the
 * descriptor, -3 (failed) or -5 (timed out). */
int uds_client_connect(const char* path, int timeout_ms);
/* 0, -3 (failed) or -5 (no progress for 2 s). */
int uds_send_msg(int fd, const uint8_t* frame, uint32_t len);
/* N (frame length), 0 (empty message), -1 (too big: read and dropped), -3 (failed or closed),
 * -4 (short header), -5 (nothing in time). */
int uds_recv_msg(int fd, uint8_t* buf, uint32_t capacity, int timeout_ms);

/* The hub may run as root or as this user; any user. */
#define UDS_ANY_HUB_USER (-1LL)

/* The peer of a connected socket (SO_PEERCRED) runs as root or as hub_uid (UDS_ANY_HUB_USER:
 * anyone): 0; otherwise one log line and -8. */
int uds_check_peer(int fd, long long hub_uid);
/* Connects to the hub at path, checks that it runs as root or hub_uid, and registers; 0 or a
 * negative code (-8: the socket belongs to another user). */
int uds_client_start(uds_client_t* client, const uds_app_info_t* app, const char* path, long long hub_uid);
/* 0, a negative code of the send, or -7 when not registered. */
int uds_client_send(uds_client_t* client, uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len);
/* 0 once a frame went to the callback; the negative code of the receive or decode step, -4
 * for a frame whose total length differs from the message length (dropped), or -7. */
int uds_client_recv(uds_client_t* client, int timeout_ms);
/* Closes the socket and clears the registration. */
void uds_client_close(uds_client_t* client);

#ifdef __cplusplus
}
#endif

#endif
