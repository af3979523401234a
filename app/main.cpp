// Process entry: settings, network wait, start-up of the background components and the
// supervision loop on the main thread.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Logger.h"
#include "Settings.h"
#include "X509Bundle.h"
#include "ffmpeg_player.h"
#include "heartbeat.h"
#include "mdns_service.h"
#include "picture_download.h"
#include "service_notify.h"
#include "spotify_bridge.h"
#include "spotify_data.h"
#include "spotify_player.h"

// Set once SIGINT or SIGTERM was taken; main thread only.
static volatile sig_atomic_t g_quit = 0;

// SIGINT and SIGTERM are blocked in every thread (the mask is set before any thread exists and
// inherited) and taken by the main thread's waits, so a stop request is never lost to another
// thread or to a handler that runs late: it ends the current wait at once.
static sigset_t g_stop_signals;

static void blockStopSignals() {
  sigemptyset(&g_stop_signals);
  sigaddset(&g_stop_signals, SIGINT);
  sigaddset(&g_stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &g_stop_signals, nullptr);
}

// Waits up to ms for a stop signal; true once one came (now or before).
static bool waitForStop(long ms) {
  if (g_quit) return true;
  struct timespec timeout = {ms / 1000, (ms % 1000) * 1000000L};
  int sig = sigtimedwait(&g_stop_signals, nullptr, &timeout);
  if (sig == SIGINT || sig == SIGTERM) g_quit = 1;
  return g_quit;
}

#ifdef VELORA_TEST_HOOKS
// Test builds only (the velora_test_hooks program): SIGUSR2 sent to one thread (tgkill) stops
// that thread for good, as a thread stuck in a loop or a lock would be.
static void freezeThisThread(int) {
  for (;;) pause();
}

static void installTestHooks() {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = freezeThisThread;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR2, &action, nullptr);
}
#endif

// The network wait writes its line once and the number of further turns when it ends.
static velora::RepeatFold g_networkWaitFold;

// 1 if an IPv4 interface other than loopback has a non-zero address, else 0.
extern "C" int mdns_check_net_ok(void) {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) == -1) {
    perror("getifaddrs failed");
    return 0;
  }
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    if (strcmp(ifa->ifa_name, "lo") == 0) continue;
    if (ifa->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<struct sockaddr_in*>(ifa->ifa_addr);
    if (sin->sin_addr.s_addr == 0) continue;
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof(ip));
    std::string waited;
    long repeats = g_networkWaitFold.end(&waited);
    if (repeats > 0) VELORA_INFO_PUTS(velora::repeatedText(waited, repeats).c_str());
    VELORA_INFO_PRINTF("Network OK on %s, IP: %s\r\n", ifa->ifa_name, ip);
    freeifaddrs(list);
    return 1;
  }
  std::string previous;
  if (g_networkWaitFold.take("Waiting for Network Connection...\r", &previous) >= 0) {
    VELORA_INFO_PUTS("Waiting for Network Connection...\r");
  }
  freeifaddrs(list);
  return 0;
}

// Loads the settings; on a bad file prints one line and returns false.
static bool loadSettings() {
  std::string error;
  if (!velora::Settings::global().load(&error)) {
    printf("velora: %s\n", error.c_str());
    return false;
  }
  // Before any other thread runs: every log call from here on reads it.
  velora_set_log_level(velora_log_level_from_name(velora::setting("log_level").c_str()));
  for (const auto& line : velora::Settings::global().describe()) {
    VELORA_INFO_PRINTF("setting %s\n", line.c_str());
  }
  if (velora::setting("client_id").empty() || velora::setting("client_secret").empty()) {
    puts("client_id or client_secret is not set: Web API access tokens cannot be fetched, so tracks cannot be "
         "resolved for playback");
  }
  return true;
}

// Loads the trusted-root bundle named by the cert_bundle setting. Without it every TLS
// connection fails verification, so a missing or refused bundle is said plainly.
static void loadCertBundle() {
  const std::string& path = velora::setting("cert_bundle");
  // A bundle of the whole platform store is well under 1 MiB; the cap keeps a wrong path
  // (a device, a huge file) from exhausting memory.
  const std::streamsize maxSize = 4 * 1024 * 1024;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    printf("Cannot read the trusted-root bundle %s: TLS connections will fail verification\n", path.c_str());
    return;
  }
  std::vector<uint8_t> bytes;
  char chunk[4096];
  while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
    if (static_cast<std::streamsize>(bytes.size()) > maxSize) {
      printf("The trusted-root bundle %s is larger than %ld bytes: TLS connections will fail verification\n",
             path.c_str(), static_cast<long>(maxSize));
      return;
    }
  }
  velora::X509Bundle::init(bytes.data(), bytes.size());
  if (!velora::X509Bundle::shouldVerify()) {
    printf("The trusted-root bundle %s was refused: TLS connections will fail verification\n", path.c_str());
    return;
  }
  VELORA_INFO_PRINTF("Trusted-root bundle loaded from %s (%zu bytes)\n", path.c_str(), bytes.size());
}

// How long a watched thread may go without marking progress before the supervision loop
// takes it for stuck: twice the watchdog interval (60 s under the installed unit), longer than
// any bounded exchange a thread may be in without marking (an HTTPS exchange has 30 s to open
// and 30 s for its answer). Without a watchdog a stuck thread is only reported.
static uint64_t stallLimitMs(uint64_t watchdogMs) { return watchdogMs > 0 ? 2 * watchdogMs : 60000; }

// The supervision loop's side of the watchdog: pings systemd while every watched thread makes
// progress (or waits where it may), stops pinging (and says which thread, once) while one is
// stuck. Before the daemon is ready it extends the start time-out instead.
class Watchdog {
 public:
  Watchdog() : intervalMs(velora::service::watchdogIntervalMs()), limitMs(stallLimitMs(intervalMs)) {}

  void turn() {
    const uint64_t now = velora_heartbeat_now_ms();
    uint64_t silent = 0;
    const int stuck = velora_heartbeat_stalled(now, limitMs, &silent);
    if (stuck != reported) {
      if (stuck >= 0) {
        printf("watchdog: the %s has made no progress for %llu ms%s\n", velora_thread_name(stuck),
               static_cast<unsigned long long>(silent), intervalMs > 0 ? ": watchdog pings stopped" : "");
        std::string text = std::string("The ") + velora_thread_name(stuck) + " is stuck";
        velora::service::status(text.c_str());
      } else {
        VELORA_INFO_PRINTF("watchdog: the %s makes progress again\n", velora_thread_name(reported));
        velora::service::status("Running");
      }
      reported = stuck;
    }
    if (stuck >= 0) return;
    if (!velora::service::isReady()) {
      velora::service::extendStartTimeout(kStartingExtensionMs);
      return;
    }
    if (intervalMs == 0) return;
    if (lastPing == 0 || now - lastPing >= intervalMs / 2) {
      velora::service::pingWatchdog();
      lastPing = now;
    }
  }

 private:
  // Start time-out granted per turn while the daemon is still starting (a few turns' worth).
  static constexpr uint64_t kStartingExtensionMs = 10000;
  const uint64_t intervalMs;
  const uint64_t limitMs;
  uint64_t lastPing = 0;
  int reported = -1;
};

int main() {
  blockStopSignals();
  setvbuf(stdout, nullptr, _IOLBF, 0);
#ifdef VELORA_TEST_HOOKS
  installTestHooks();
#endif

  if (!loadSettings()) return 2;

  // The network wait has no time limit: systemd is told that the start goes on.
  VELORA_INFO_PUTS("Waiting for network connection...");
  while (!mdns_check_net_ok()) {
    velora::service::extendStartTimeout(10000);
    if (waitForStop(2000)) break;
  }
  if (g_quit) {
    VELORA_INFO_PUTS("exit before network ready");
    return 0;
  }
  (void)waitForStop(1000);  // a stop now ends the supervision loop below at once
  VELORA_INFO_PUTS("Network is OK! spotify_player start !!! \r");

  loadCertBundle();

  int result = spotify_player_init();
  spotify_bridge_init(result);
  VELORA_INFO_PUTS("Spotify background task is running. Main thread entering idle loop...");

  picture_download_init();
  spotify_c_data_init(&g_spotify_c_data);

  // Supervision loop: mirrors the player into the current-track record about once a second
  // while it plays, clears the record when it stops, and fetches the album art of each new
  // track. The session runs once per process: when it has ended for good the process exits,
  // and its supervisor starts a fresh one that advertises itself again.
  unsigned turn = 0;
  int wasPlaying = -1;
  int status = 0;
  Watchdog watchdog;
  while (!g_quit) {
    watchdog.turn();
    int ended = spotify_player_exit_status();
    if (ended >= 0) {
      VELORA_INFO_PRINTF("The session has ended %s: exiting with status %d so that a fresh process takes over\n",
             ended == SPOTIFY_PLAYER_EXIT_CLOSED ? "after a close request" : "after a failed connection or login",
             ended);
      status = ended;
      break;
    }
    int playing = spotify_player_is_playing();
    if (playing != 0) {
      if (turn % 2 == 0) spotify_player_config();
    } else if (wasPlaying != 0) {
      VELORA_DEBUG_PRINTF("Spotify PlayStatus = %d\n", 0);
      spotify_c_data_clear(&g_spotify_c_data);
    }
    wasPlaying = playing;
    spotify_c_data_t record;
    spotify_c_data_copy(&g_spotify_c_data, &record);
    if (strcmp(record.name, spotify_data.last_track_name) != 0) {
      snprintf(spotify_data.last_track_name, sizeof(spotify_data.last_track_name), "%s", record.name);
      picture_download_start(record.image_url);
    }
    ++turn;
    (void)waitForStop(500);
  }

  if (g_quit) VELORA_INFO_PUTS("\nspotify_run exiting... (Ctrl+C)");
  velora::service::notifyStopping();
  // The controller link reads no further commands while the player is torn down (at once: the
  // session's stop must not wait for a connection attempt to the hub); then the hub is told
  // goodbye before the process ends.
  spotify_bridge_stop();
  ffmpeg_close();
  spotify_player_deinit();
  spotify_bridge_deinit();
  mdns_service_shutdown();
  picture_download_shutdown();
  return status;
}
