#pragma once

#include <string>

namespace velora {

// Asks the access-point resolver (setting "ap_resolver_url", path "/") for the list of
// access points and takes the first.
class ApResolve {
 public:
  // A non-empty override ("host:port") is returned as it is, without asking the resolver.
  explicit ApResolve(std::string apOverride);

  // The whole resolver exchange must be complete within this time.
  static constexpr int kTimeoutMs = 10000;

  // "host:port", or an empty string (after one error line) on failure.
  std::string fetchFirstApAddress();

 private:
  std::string apOverride;
};

}  // namespace velora
