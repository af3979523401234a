#include "NanoPBHelper.h"

#include <cstdio>
#include <cstring>

#include "Logger.h"

namespace {

bool appendToVector(pb_ostream_t* stream, const pb_byte_t* buf, size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(stream->state);
  out->insert(out->end(), buf, buf + count);
  return true;
}

}  // namespace

std::vector<uint8_t> pbEncode(const pb_msgdesc_t* fields, const void* src) {
  std::vector<uint8_t> out;
  // The stream itself refuses to grow past max_size, so memory stays bounded.
  pb_ostream_t stream = {&appendToVector, &out, PB_ENCODE_MAX_BYTES, 0, nullptr};
  if (!pb_encode(&stream, fields, src)) {
    VELORA_LOG(error, "velora", "Failed to encode message (%s), %zu bytes written",
               PB_GET_ERROR(&stream), out.size());
    return {};
  }
  return out;
}

bool pbDecode(const pb_msgdesc_t* fields, void* dest, const std::vector<uint8_t>& data) {
  pb_istream_t stream = pb_istream_from_buffer(data.data(), data.size());
  if (pb_decode(&stream, fields, dest)) {
    return true;
  }
  const char* reason = stream.errmsg;
  printf("Decode failed: %s\n", reason ? reason : "(none)");
  fflush(stdout);
  return false;
}

void pbPutString(const std::string& value, char* dest, size_t capacity) {
  if (dest == nullptr || capacity == 0) {
    return;
  }
  size_t len = value.size();
  if (len > capacity - 1) {
    len = capacity - 1;
    // Do not leave half of a multi-byte character at the end.
    while (len > 0 && (static_cast<unsigned char>(value[len]) & 0xC0) == 0x80) {
      len--;
    }
    VELORA_LOG(error, "velora", "String of %zu bytes cut to %zu bytes to fit its field",
               value.size(), len);
  }
  memcpy(dest, value.data(), len);
  dest[len] = '\0';
}

std::vector<uint8_t> pbArrayToVector(const pb_bytes_array_t* array) {
  if (array == nullptr) {
    return {};
  }
  return std::vector<uint8_t>(array->bytes, array->bytes + array->size);
}

namespace velora {
namespace nanopb {

bool encodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* value = static_cast<const std::string*>(*arg);
  if (value == nullptr || value->empty()) {
    return true;
  }
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(value->data()),
                          value->size());
}

bool encodeBoolean(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* flag = static_cast<const uint8_t*>(*arg);
  if (flag == nullptr || flag[0] == 0) {
    return true;
  }
  return pb_encode_tag(stream, PB_WT_VARINT, field->tag) && pb_encode_varint(stream, flag[1]);
}

bool encodeVector(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* value = static_cast<const std::vector<uint8_t>*>(*arg);
  if (value == nullptr || value->empty()) {
    return true;
  }
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, value->data(), value->size());
}

}  // namespace nanopb
}  // namespace velora
