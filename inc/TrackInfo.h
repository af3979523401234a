#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata.pb.h"

namespace velora {

/**
 * Display record of a track or podcast episode: names, cover image URL, the hex id of the
 * version that is played, duration and numbering. Filled from a decoded metadata answer;
 * fields a loader does not name keep their values.
 */
struct TrackInfo {
  std::string name;
  std::string album;
  std::string artist;
  std::string imageUrl;
  std::string trackId;
  int32_t duration = 0;
  int32_t number = 0;
  int32_t discNumber = 0;

  // From a decoded track; trackId is the id of the chosen version (the track or an alternative).
  void loadPbTrack(const Track* pbTrack, const std::vector<uint8_t>& trackId);
  // From a decoded episode and its id; album and artist are left as they are.
  void loadPbEpisode(const Episode* pbEpisode, const std::vector<uint8_t>& episodeId);

  // The cover URL of an image file id: the image_url setting, "/image/", lower-case hex.
  static std::string imageUrlFor(const std::vector<uint8_t>& fileId);
};

}  // namespace velora
