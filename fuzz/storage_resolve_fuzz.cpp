// The Web API's storage-resolve answer (HTTP head and JSON body) as a queued track fetches it
// from a loopback server to learn its content URL.
#include "Context.h"
#include "FuzzSupport.h"
#include "QueuedTrack.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::ServingLoopback* server = [] {
    auto* s = new fuzzsupport::ServingLoopback();
    if (!velora::Settings::global().set("web_api_url", s->url())) abort();
    return s;
  }();
  static std::shared_ptr<velora::Context> ctx = [] {
    auto c = std::make_shared<velora::Context>();
    c->timeProvider = std::make_shared<velora::TimeProvider>();
    return c;
  }();
  server->serve(data, size);
  size_t seen = 0;
  {
    velora::TrackReference ref;
    ref.gid = {0x12, 0x34};
    auto track = std::make_shared<velora::QueuedTrack>(ref, ctx, 0);
    track->setState(velora::QueuedTrack::State::URL_NEEDED);
    track->stepLoadCDNUrl("token");
    seen = track->getCdnUrl().size() + static_cast<size_t>(track->getState());
  }
  server->finish();
  fuzzsupport::keep(seen);
  return 0;
}
