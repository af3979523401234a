// A metadata answer of the Mercury metadata service as the queued-track loader reads it: the
// Track or Episode message, the playable version (country restrictions, alternatives), the
// audio file choice and the display record.
//   input: kind (0: track, else episode), two letters of the account country, the message
#include <string>

#include "Context.h"
#include "FuzzSupport.h"
#include "NanoPBHelper.h"
#include "QueuedTrack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  fuzzsupport::Reader in(data, size);
  const bool episode = in.u8() != 0;
  std::vector<uint8_t> country = in.bytes(2);
  std::vector<uint8_t> message = in.rest();

  static std::shared_ptr<velora::Context> ctx = [] {
    auto c = std::make_shared<velora::Context>();
    c->timeProvider = std::make_shared<velora::TimeProvider>();
    return c;
  }();
  ctx->setCountryCode(std::string(country.begin(), country.end()));

  velora::TrackReference ref;
  ref.gid = {0x12, 0x34};
  ref.type = episode ? velora::TrackReference::EPISODE : velora::TrackReference::TRACK;
  auto track = std::make_shared<velora::QueuedTrack>(ref, ctx, 0);
  Track pbTrack = Track_init_zero;
  Episode pbEpisode = Episode_init_zero;
  bool decoded = episode ? pbDecode(Episode_fields, &pbEpisode, message) : pbDecode(Track_fields, &pbTrack, message);
  if (decoded) track->stepParseMetadata(&pbTrack, &pbEpisode);
  pb_release(Track_fields, &pbTrack);
  pb_release(Episode_fields, &pbEpisode);
  const velora::TrackInfo info = track->getTrackInfo();
  fuzzsupport::keep(track->getFileId().size() + info.name.size() + info.imageUrl.size());
  return 0;
}
