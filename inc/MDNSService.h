#pragma once

#include <map>
#include <memory>
#include <string>

namespace velora {

/**
 * A published DNS-SD service. The advertisement lasts for the life of the process:
 * destroying the object or calling unregisterService() does not withdraw it.
 */
class MDNSService {
 public:
  virtual ~MDNSService() = default;
  virtual void unregisterService() = 0;

  // Publishes `name` as "<type>.<proto>" on `port` with the TXT pairs of `txtData` (in the
  // map's key order). `host` is not used: the default host name of the machine is announced.
  static std::unique_ptr<MDNSService> registerService(const std::string& name, const std::string& type,
                                                      const std::string& proto, const std::string& host, int port,
                                                      const std::map<std::string, std::string> txtData);
};

}  // namespace velora
