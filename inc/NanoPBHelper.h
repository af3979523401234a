#pragma once

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest encoded message that pbEncode produces.
constexpr size_t PB_ENCODE_MAX_BYTES = 100000;

// Encodes a message record (pbEncode(Frame_fields, &frame)). Returns the encoded bytes, or an
// empty vector (and one error log line) when the message cannot be encoded completely, e.g.
// because it would exceed PB_ENCODE_MAX_BYTES: a cut-off message is never handed out.
std::vector<uint8_t> pbEncode(const pb_msgdesc_t* fields, const void* src);

// Decodes bytes into a message record. On failure prints "Decode failed: <reason>" to standard
// output and returns false; the record then holds the fixed fields read before the failure and
// no allocated ones. Release a record that holds allocated fields before decoding into it again.
[[nodiscard]] bool pbDecode(const pb_msgdesc_t* fields, void* dest, const std::vector<uint8_t>& data);

// Copies value into a fixed string member of capacity bytes and terminates it. A value that
// does not fit is cut (at a UTF-8 character boundary) to capacity - 1 bytes, with an error log
// line; nothing is ever written past the member.
void pbPutString(const std::string& value, char* dest, size_t capacity);

template <size_t N>
void pbPutString(const std::string& value, char (&dest)[N]) {
  pbPutString(value, dest, N);
}

// The bytes of a decoded byte block; empty for a null block or length 0.
std::vector<uint8_t> pbArrayToVector(const pb_bytes_array_t* array);

namespace velora {
namespace nanopb {

// Encode callbacks for fields stored as callbacks. *arg points to the value:
// encodeString: a std::string, written as a string field unless empty.
bool encodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// encodeBoolean: two bytes {present, value}; written as a varint field when present != 0.
bool encodeBoolean(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// encodeVector: a std::vector<uint8_t>, written as a bytes field unless empty.
bool encodeVector(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

}  // namespace nanopb
}  // namespace velora
