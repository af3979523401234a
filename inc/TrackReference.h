#pragma once

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velora {

/**
 * One entry of the track list carried in remote-control frames. A plain value, copied
 * between threads; no lock.
 */
struct TrackReference {
  enum Type : int32_t { TRACK = 0, EPISODE = 1 };

  // Binary id of the track or episode, big-endian: from the frame, or derived from `uri`.
  std::vector<uint8_t> gid;
  // The entry's uri; the text after its last ':' is the base-62 form of the id.
  std::string uri;
  // Uri of the playlist or album the entry was played from.
  std::string context;
  // {present, value}: whether the user queued the entry; written only when present.
  std::array<uint8_t, 2> queued{{1, 0}};
  int32_t type = TRACK;

  // When `gid` is empty, derives it from the base-62 id text of `uri` (characters outside the
  // alphabet count as 0) and marks "episode:" uris as EPISODE. Otherwise does nothing.
  void decodeURI();

  // Equal when both gid bytes and uri text are equal; context, queued and type do not count.
  bool operator==(const TrackReference& other) const;
  bool operator!=(const TrackReference& other) const { return !(*this == other); }

  // nanopb encode callback for the repeated TrackRef field: *arg points to a
  // std::vector<TrackReference>; writes one TrackRef submessage per element, from a snapshot
  // copy of the list. Re-entrant; the caller keeps the list itself from changing meanwhile.
  static bool pbEncodeTrackList(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
  // nanopb decode callback for the repeated TrackRef field: *arg points to a
  // std::vector<TrackReference>; called once per element, appends one reference.
  static bool pbDecodeTrackList(pb_istream_t* stream, const pb_field_t* field, void** arg);
};

}  // namespace velora
