#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LoginBlob.h"
#include "MercurySession.h"
#include "TimeProvider.h"
#include "metadata.pb.h"

namespace velora {

/**
 * The record every component of a logged-in session shares: device identity and
 * credentials from the login blob, the settings that change during the session, the
 * server-time provider and the Mercury session. Held only through std::shared_ptr.
 */
struct Context {
  AudioFormat audioFormat = OGG_VORBIS_160;
  std::string deviceId;
  std::string deviceName;
  std::vector<uint8_t> authData;
  // Spirc scale 0 to 65535; written by the remote-control side, polled by the connect task.
  // Atomic: no lock.
  std::atomic<int> volume{0};
  std::string username;
  // Written on the Mercury thread, read by the track queue: use get/setCountryCode.
  std::string countryCode;
  std::shared_ptr<TimeProvider> timeProvider;
  std::shared_ptr<MercurySession> session;

  std::string getCountryCode() {
    std::lock_guard<std::mutex> lock(countryCodeMutex);
    return countryCode;
  }
  void setCountryCode(const std::string& code) {
    std::lock_guard<std::mutex> lock(countryCodeMutex);
    countryCode = code;
  }

  // A complete, unconnected context: the session exists but is neither connected nor started.
  static std::shared_ptr<Context> createFromBlob(const std::shared_ptr<LoginBlob>& blob);

 private:
  // Guards countryCode. Innermost (logging aside).
  std::mutex countryCodeMutex;
};

}  // namespace velora
