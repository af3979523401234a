// The service manager's side of the daemon: readiness, the watchdog and the start time-out,
// through systemd's notification socket. Without systemd (no NOTIFY_SOCKET, or a build
// without libsystemd) every call does nothing.
#pragma once

#include <cstdint>

namespace velora {
namespace service {

// READY=1, once per process: the zeroconf endpoint answers and mDNS was asked to publish.
void notifyReady();
// True once notifyReady() was called.
bool isReady();
// The watchdog interval systemd expects pings within (WATCHDOG_USEC), or 0 when it has none.
uint64_t watchdogIntervalMs();
// WATCHDOG=1.
void pingWatchdog();
// EXTEND_TIMEOUT_USEC: still starting (waiting for the network), give it `ms` more.
void extendStartTimeout(uint64_t ms);
// STATUS=<text>, shown by systemctl status.
void status(const char* text);
// STOPPING=1.
void notifyStopping();

}  // namespace service
}  // namespace velora
