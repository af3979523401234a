#include "TrackReference.h"

#include <cstdint>

#include "NanoPBHelper.h"
#include "Utils.h"
#include "spirc.pb.h"

namespace velora {

namespace {

constexpr char kBase62Alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

int base62Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return 0;
}

bool readString(pb_istream_t* stream, std::string& out) {
  uint32_t length = 0;
  if (!pb_decode_varint32(stream, &length)) return false;
  if (length > stream->bytes_left) return false;
  out.resize(length);
  return length == 0 || pb_read(stream, reinterpret_cast<pb_byte_t*>(&out[0]), length);
}

}  // namespace

void TrackReference::decodeURI() {
  if (!gid.empty()) return;
  static_assert(sizeof(kBase62Alphabet) == 63, "62 digits");

  const size_t colon = uri.rfind(':');
  const std::string idText = colon == std::string::npos ? uri : uri.substr(colon + 1);

  std::vector<uint8_t> value{0};
  for (char c : idText) {
    value = bigNumAdd(bigNumMultiply(std::move(value), 62), base62Digit(c));
  }
  gid = std::move(value);

  if (uri.find("episode:") != std::string::npos) {
    type = EPISODE;
  }
}

bool TrackReference::operator==(const TrackReference& other) const {
  return gid == other.gid && uri == other.uri;
}

namespace {

// Writes one list element: the tag of the list field, then the TrackRef submessage.
bool encodeElement(pb_ostream_t* stream, uint32_t tag, const TrackReference& ref) {
  // One record per element, pointed at the element: encoding is re-entrant.
  TrackRef record = TrackRef_init_zero;
  record.gid.funcs.encode = &nanopb::encodeVector;
  record.gid.arg = const_cast<std::vector<uint8_t>*>(&ref.gid);
  record.uri.funcs.encode = &nanopb::encodeString;
  record.uri.arg = const_cast<std::string*>(&ref.uri);
  record.queued.funcs.encode = &nanopb::encodeBoolean;
  record.queued.arg = const_cast<uint8_t*>(ref.queued.data());
  record.context.funcs.encode = &nanopb::encodeString;
  record.context.arg = const_cast<std::string*>(&ref.context);
  return pb_encode_tag(stream, PB_WT_STRING, tag) && pb_encode_submessage(stream, TrackRef_fields, &record);
}

}  // namespace

bool TrackReference::pbEncodeTrackList(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* list = static_cast<const std::vector<TrackReference>*>(*arg);
  if (list == nullptr) return true;
  // Work on a copy so that the element pointers stay valid while the submessages are written.
  const std::vector<TrackReference> snapshot = *list;
  for (const TrackReference& ref : snapshot) {
    if (!encodeElement(stream, field->tag, ref)) return false;
  }
  return true;
}

bool TrackReference::pbEncodeTrackWindow(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* window = static_cast<const Window*>(*arg);
  if (window == nullptr || window->list == nullptr) return true;
  const size_t end = window->end < window->list->size() ? window->end : window->list->size();
  for (size_t i = window->begin; i < end; i++) {
    if (!encodeElement(stream, field->tag, (*window->list)[i])) return false;
  }
  return true;
}

size_t TrackReference::encodedSize(const TrackReference& ref) {
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  if (!encodeElement(&sizing, State_track_tag, ref)) return SIZE_MAX;
  return sizing.bytes_written;
}

bool TrackReference::pbDecodeTrackList(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* list = static_cast<std::vector<TrackReference>*>(*arg);
  if (list == nullptr) return false;
  list->emplace_back();
  TrackReference& ref = list->back();

  while (stream->bytes_left > 0) {
    pb_wire_type_t wireType;
    uint32_t tag = 0;
    bool eof = false;
    if (!pb_decode_tag(stream, &wireType, &tag, &eof)) {
      return eof;  // a clean end of the element is not an error
    }
    if (tag == 1 && wireType == PB_WT_STRING) {
      std::string bytes;
      if (!readString(stream, bytes)) return false;
      ref.gid.assign(bytes.begin(), bytes.end());
    } else if (tag == 2 && wireType == PB_WT_STRING) {
      if (!readString(stream, ref.uri)) return false;
    } else if (tag == 4 && wireType == PB_WT_STRING) {
      if (!readString(stream, ref.context)) return false;
    } else if (tag == 3 && wireType == PB_WT_VARINT) {
      uint64_t value = 0;
      if (!pb_decode_varint(stream, &value)) return false;
      ref.queued = {1, static_cast<uint8_t>(value != 0)};
    } else if (!pb_skip_field(stream, wireType)) {
      return false;
    }
  }
  ref.decodeURI();
  return true;
}

}  // namespace velora

namespace velora {

bool TrackReference::pbDecodeBoundedTrackList(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* bounded = static_cast<BoundedList*>(*arg);
  if (bounded == nullptr || bounded->list == nullptr) return false;
  if (!bounded->refused &&
      (stream->bytes_left > bounded->maxEntryBytes || bounded->list->size() >= bounded->maxEntries)) {
    bounded->refused = true;
  }
  if (bounded->refused) {
    // Skipped, not failed: the rest of the frame is still read.
    return pb_read(stream, nullptr, stream->bytes_left);
  }
  void* list = bounded->list;
  return pbDecodeTrackList(stream, field, &list);
}

}  // namespace velora
