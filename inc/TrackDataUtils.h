#pragma once

#include <cstdint>

#include "metadata.pb.h"

namespace velora {

/**
 * Playability rules of decoded metadata: country restrictions, the choice of a playable
 * version among a track and its alternatives, and the choice of an audio file.
 */
class TrackDataUtils {
 public:
  // True when the item may not be played in `country` (two letters, or empty while the
  // account's country is not known yet). The first entry that carries a country list decides.
  static bool doRestrictionsApply(const Restriction* restrictions, int count, const char* country);

  // The track itself when it is playable in `country`, else its first playable alternative,
  // else nullptr.
  static const Track* choosePlayableTrack(const Track* track, const char* country);

  // The first file in `preferredFormat`; else the first file in format 0; else nullptr.
  static const AudioFile* chooseFile(const AudioFile* files, int count, uint32_t preferredFormat);
};

}  // namespace velora
