// The access-point resolver's answer (HTTP head and JSON body) as ApResolve fetches it from a
// loopback server.
#include "ApResolve.h"
#include "FuzzSupport.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::ServingLoopback* server = [] {
    auto* s = new fuzzsupport::ServingLoopback();
    if (!velora::Settings::global().set("ap_resolver_url", s->url())) abort();
    return s;
  }();
  server->serve(data, size);
  std::string address = velora::ApResolve("").fetchFirstApAddress();
  server->finish();
  fuzzsupport::keep(address.size());
  return 0;
}
