/*
 * Announces a network service with its TXT records through mdns_service_add and returns an object
 * that keeps the service's type and protocol.
 */
#include "MDNSService.h"

#include <utility>
#include <vector>

#include "mdns_service.h"

namespace velora {

namespace {
class implMDNSService : public MDNSService {
 public:
  implMDNSService(std::string type, std::string proto) : type(std::move(type)), proto(std::move(proto)) {}
  void unregisterService() override {}

 private:
  std::string type;
  std::string proto;
};
}  // namespace

std::unique_ptr<MDNSService> MDNSService::registerService(const std::string& name, const std::string& type,
                                                          const std::string& proto, const std::string& /*host*/,
                                                          int port, const std::map<std::string, std::string> txtData) {
  std::vector<mdns_txt_item_t> items;
  items.reserve(txtData.size());
  // The items hold bare pointers into txtData's strings. The map is a by-value parameter, so they
  // stay valid until this function returns, which covers the call below.
  for (const auto& kv : txtData) items.push_back({kv.first.c_str(), kv.second.c_str()});
  (void)mdns_service_add(name.c_str(), type.c_str(), proto.c_str(), static_cast<uint16_t>(port), items.data(),
                         items.size());
  return std::make_unique<implMDNSService>(type, proto);
}

}  // namespace velora
