/*
 * Copies track and episode messages into one set of plain fields, so both kinds can be read alike.
 * Ids become hex text, and the first cover image becomes a URL built from the configured base.
 * Absent numbers are stored as 0.
 */
#include "TrackInfo.h"

#include "NanoPBHelper.h"
#include "Settings.h"
#include "Utils.h"

namespace velora {

namespace {

// A std::string must not be built from a null pointer, so an absent text becomes an empty one.
std::string textOf(const char* value) { return value ? std::string(value) : std::string(); }

// URL of the first image of a group, or empty when the group has none.
std::string firstImageUrl(const ImageGroup* group) {
  if (group == nullptr || group->image_count == 0 || group->image == nullptr) return "";
  return TrackInfo::imageUrlFor(pbArrayToVector(group->image[0].file_id));
}

}  // namespace

std::string TrackInfo::imageUrlFor(const std::vector<uint8_t>& fileId) {
  return setting("image_url") + "/image/" + bytesToHexString(fileId);
}

void TrackInfo::loadPbTrack(const Track* pbTrack, const std::vector<uint8_t>& id) {
  trackId = bytesToHexString(id);
  name = textOf(pbTrack->name);
  if (pbTrack->artist_count > 0 && pbTrack->artist != nullptr) artist = textOf(pbTrack->artist[0].name);
  if (pbTrack->has_album) {
    album = textOf(pbTrack->album.name);
    if (pbTrack->album.has_cover_group) {
      std::string url = firstImageUrl(&pbTrack->album.cover_group);
      // Without a usable cover the URL already held stays.
      if (!url.empty()) imageUrl = url;
    }
  }
  number = pbTrack->has_number ? pbTrack->number : 0;
  discNumber = pbTrack->has_disc_number ? pbTrack->disc_number : 0;
  duration = pbTrack->has_duration ? pbTrack->duration : 0;
}

// An episode sets neither artist nor album, so both keep what they held before the call.
void TrackInfo::loadPbEpisode(const Episode* pbEpisode, const std::vector<uint8_t>& id) {
  trackId = bytesToHexString(id);
  name = textOf(pbEpisode->name);
  std::string url = firstImageUrl(pbEpisode->cover_group);
  if (!url.empty()) imageUrl = url;
  number = pbEpisode->has_number ? pbEpisode->number : 0;
  discNumber = 0;
  duration = pbEpisode->has_duration ? pbEpisode->duration : 0;
}

}  // namespace velora
