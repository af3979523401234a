// The token endpoint's answer (HTTP head and JSON body) as the access token fetcher reads it
// from a loopback server, with all of its attempts.
#include "AccessKeyFetcher.h"
#include "FuzzSupport.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::ServingLoopback* server = [] {
    auto* s = new fuzzsupport::ServingLoopback();
    auto& settings = velora::Settings::global();
    if (!settings.set("token_url", s->url()) || !settings.set("client_id", std::string(32, 'a')) ||
        !settings.set("client_secret", std::string(32, 'b'))) {
      abort();
    }
    return s;
  }();
  server->serve(data, size);
  std::string token;
  {
    velora::AccessKeyFetcher fetcher([] { return int64_t{1700000000000}; });
    fetcher.setRetryPause([](unsigned) {});
    token = fetcher.getAccessKey();
  }
  server->finish();
  fuzzsupport::keep(token.size());
  return 0;
}
