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

  // Bytes that one entry takes in an encoded list: its field tag, the submessage length and
  // the TrackRef fields that pbEncodeTrackList writes for it.
  static size_t encodedSize(const TrackReference& ref);

  // The entries [begin, end) of a list, for pbEncodeTrackWindow.
  struct Window {
    const std::vector<TrackReference>* list = nullptr;
    size_t begin = 0;
    size_t end = 0;
  };
  // nanopb encode callback for the repeated TrackRef field: *arg points to a Window; writes
  // one TrackRef submessage per entry of the window, straight from the list (no copy): the
  // caller keeps the list from changing while the message is encoded.
  static bool pbEncodeTrackWindow(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

  // A received list with limits on what it may hold (see pbDecodeBoundedTrackList).
  struct BoundedList {
    std::vector<TrackReference>* list = nullptr;
    size_t maxEntries = 0;
    // Largest encoded TrackRef element accepted.
    size_t maxEntryBytes = 0;
    // Set when an element was over maxEntryBytes or past maxEntries.
    bool refused = false;
  };
  // nanopb decode callback for the repeated TrackRef field: *arg points to a BoundedList.
  // Appends elements as pbDecodeTrackList does until one breaks a limit; from then on it sets
  // `refused` and skips every element, so the list never holds more than maxEntries entries
  // however long the message is. The caller decides what a refused list means.
  static bool pbDecodeBoundedTrackList(pb_istream_t* stream, const pb_field_t* field, void** arg);
};

}  // namespace velora
