/*
 * Decides which version of a track can be played in a country and which of its audio files to use.
 * The track itself is tried first, then its alternatives in order, each against its own
 * restrictions. Results point into the caller's data, so they last no longer than it does.
 */
#include "TrackDataUtils.h"

#include <cstring>

namespace velora {

namespace {

// Whether a concatenation of two-letter codes holds the country, compared in steps of two
// from the start; an odd last character never matches.
bool listContains(const char* list, const char* country) {
  // An unknown country matches no list, so a non-empty allowed list blocks it and a forbidden list
  // does not.
  if (country == nullptr || std::strlen(country) < 2) return false;
  size_t length = std::strlen(list);
  for (size_t i = 0; i + 2 <= length; i += 2) {
    if (list[i] == country[0] && list[i + 1] == country[1]) return true;
  }
  return false;
}

}  // namespace

bool TrackDataUtils::doRestrictionsApply(const Restriction* restrictions, int count, const char* country) {
  if (restrictions == nullptr) return false;
  // The first entry that has either list decides and later ones are not read; within an entry the
  // allowed list comes first.
  for (int i = 0; i < count; i++) {
    const Restriction& entry = restrictions[i];
    if (entry.countries_allowed != nullptr) {
      if (entry.countries_allowed[0] == '\0') return true;
      return !listContains(entry.countries_allowed, country);
    }
    if (entry.countries_forbidden != nullptr) {
      return entry.countries_forbidden[0] != '\0' && listContains(entry.countries_forbidden, country);
    }
  }
  return false;
}

const Track* TrackDataUtils::choosePlayableTrack(const Track* track, const char* country) {
  if (!doRestrictionsApply(track->restriction, track->restriction_count, country)) return track;
  if (track->alternative == nullptr) return nullptr;
  for (pb_size_t i = 0; i < track->alternative_count; i++) {
    const Track& alternative = track->alternative[i];
    if (!doRestrictionsApply(alternative.restriction, alternative.restriction_count, country)) return &alternative;
  }
  return nullptr;
}

const AudioFile* TrackDataUtils::chooseFile(const AudioFile* files, int count, uint32_t preferredFormat) {
  if (files == nullptr) return nullptr;
  const AudioFile* fallback = nullptr;
  for (int i = 0; i < count; i++) {
    // A file without a format counts as format 0, which is also the fallback. With formats 1, 0, 0
    // and 2 preferred, the second file is returned.
    uint32_t format = files[i].has_format ? files[i].format : 0;
    if (format == preferredFormat) return &files[i];
    if (format == 0 && fallback == nullptr) fallback = &files[i];
  }
  return fallback;
}

}  // namespace velora
