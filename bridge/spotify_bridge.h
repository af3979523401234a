/*
 * The controller bridge: one thread that registers this app with the device controller's hub,
 * keeps the link alive with heartbeats, reconnects after a loss, and carries out the
 * controller's commands (group 6) through the exported player functions.
 */
#ifndef VELORA_SPOTIFY_BRIDGE_H
#define VELORA_SPOTIFY_BRIDGE_H

#include <pthread.h>
#include <stdint.h>

#include "uds_client.h"

#ifdef __cplusplus
#include <atomic>
extern "C" {
#endif

#define SPOTIFY_APP_ID 6
#define SPOTIFY_APP_NAME "spotify"
#define SPOTIFY_APP_VERSION "spotify_0.1.0"

#define FW_CMD1_SPOTIFY 6
#define FW_CMD2_SPOTIFY_INIT 0
#define FW_CMD2_SPOTIFY_VERSION 1
#define FW_CMD2_SPOTIFY_PLAYER 0xF7
#define SPOTIFY_CTRL_TRACK_INFO 20
#define SPOTIFY_TRACK_INFO_HEADER_LEN 40

#ifdef __cplusplus
/* The bridge's process-wide record. Everything but `running` is used by the bridge thread
 * only once it runs. */
typedef struct spotify_bridge {
  uds_client_t client; /* fd, appId, registered, callback */
  pthread_t thread;
  /* Set by spotify_bridge_init once the thread is started, cleared by spotify_bridge_deinit
   * at process end; the thread loops while it is set. No lock goes with it. */
  std::atomic<int> running;
  /* Set by spotify_bridge_stop when it cleared `running`; the thread is still to be joined by
   * spotify_bridge_deinit. Main thread only. */
  int stopping;
  int connected;
  /* An eventfd that spotify_bridge_stop writes, so the thread's waits (for the hub's next
   * frame, the next heartbeat, the next reconnect attempt) end at once. Created by
   * spotify_bridge_init, closed by spotify_bridge_deinit after the join; meaningful only while
   * `running` is set or the thread is still to be joined. */
  int wakeFd;
} spotify_bridge_t;

extern spotify_bridge_t g_br;
#endif

/* Starts the bridge thread once; the argument is ignored. */
void spotify_bridge_init(int unused);
/* Asks the bridge thread to end (no further controller frames are read); returns at once. */
void spotify_bridge_stop(void);
/* Stops the bridge thread at process end: it sends the goodbye frame (0, 9) on a registered
 * link and closes it; returns once the thread has ended. Does nothing if it never started. */
void spotify_bridge_deinit(void);

/* Handles one frame from the controller; answers go out on g_br's link. */
void on_msg(uint8_t cmd1, uint8_t cmd2, const uint8_t* payload, uint16_t len);
void handle_init(const uint8_t* payload, uint16_t len);
void handle_player_msg(const uint8_t* payload, uint16_t len);

#ifdef __cplusplus
}
#endif

#endif
