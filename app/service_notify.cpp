#include "service_notify.h"

#include <atomic>
#include <string>

#ifdef VELORA_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace velora {
namespace service {
namespace {

// Set by the connect task when the zeroconf endpoint is up, read by the main thread.
std::atomic<bool> g_ready{false};

void send(const std::string& state) {
#ifdef VELORA_HAVE_SYSTEMD
  // 0 (no NOTIFY_SOCKET: not run by systemd) and failures both leave the daemon as it is.
  (void)sd_notify(0, state.c_str());
#else
  (void)state;
#endif
}

}  // namespace

void notifyReady() {
  if (g_ready.exchange(true)) return;
  send("READY=1\nSTATUS=Advertised; waiting for a controller app");
}

bool isReady() { return g_ready.load(); }

uint64_t watchdogIntervalMs() {
#ifdef VELORA_HAVE_SYSTEMD
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return usec / 1000 > 0 ? usec / 1000 : 1;
#endif
  return 0;
}

void pingWatchdog() { send("WATCHDOG=1"); }

void extendStartTimeout(uint64_t ms) { send("EXTEND_TIMEOUT_USEC=" + std::to_string(ms * 1000)); }

void status(const char* text) { send(std::string("STATUS=") + text); }

void notifyStopping() { send("STOPPING=1"); }

}  // namespace service
}  // namespace velora
