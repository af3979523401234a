/*
 * Checks the protobuf helpers in both directions. For decoding, Wire assembles raw bytes and
 * captureDecode runs pbDecode on them, giving back the verdict and the printed text. The verdict
 * flag is preset to the opposite of the expected result, so a decode that left it untouched would
 * fail the test. For encoding, filled records go through pbEncode and the bytes, or their number,
 * are compared. The remaining tests call the string, byte array and callback helpers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Logger.h"
#include "NanoPBHelper.h"
#include "Utils.h"
#include "authentication.pb.h"
#include "keyexchange.pb.h"
#include "mercury.pb.h"
#include "spirc.pb.h"
#include "testutil.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Minimal wire writer for inputs that our own records cannot hold.
struct Wire {
  Bytes out;
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. The do-while makes 0 still produce one byte.
  void varint(uint64_t v) {
    do {
      uint8_t b = v & 0x7F;
      v >>= 7;
      out.push_back(b | (v ? 0x80 : 0));
    } while (v);
  }
  Wire& num(uint32_t field, uint64_t v) {
    // The low three bits of a tag are the wire type, 0 for a varint: field 20 gives 160, sent as
    // 0xA0 0x01.
    varint(field << 3);
    varint(v);
    return *this;
  }
  Wire& str(uint32_t field, const std::string& s) {
    varint((field << 3) | 2);
    varint(s.size());
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  // A nested message has the same wire form as a string. Its length is taken here, so w must be
  // complete before the call.
  Wire& sub(uint32_t field, const Wire& w) { return str(field, std::string(w.out.begin(), w.out.end())); }
};

std::string captureDecode(const pb_msgdesc_t* fields, void* dest, const Bytes& data, bool* ok) {
  return testutil::captureStdout([&] { *ok = pbDecode(fields, dest, data); });
}

// Field 40 comes last on purpose: whether it arrived shows if decoding got past the username.
Wire apWelcome(const std::string& username) {
  Wire w;
  w.str(10, username).num(20, 1).num(25, 0).num(30, 0).str(40, "reusable-creds");
  return w;
}

Wire header(size_t uriLen, size_t userFields) {
  Wire w;
  w.str(1, std::string(uriLen, 'u')).str(3, "GET");
  for (size_t i = 0; i < userFields; i++) {
    Wire uf;
    // Numbered keys let a test check the order as well as the count.
    uf.str(1, "k" + std::to_string(i)).str(2, "v");
    w.sub(6, uf);
  }
  return w;
}

}  // namespace

TEST(ProtoCapacity, ValuesBeyondFixedCapacityFailTheWholeMessage) {
  {  // 255 bytes fit a username of capacity 256
    APWelcome m = APWelcome_init_zero;
    bool ok = false;
    std::string out = captureDecode(APWelcome_fields, &m, apWelcome(std::string(255, 'a')).out, &ok);
    EXPECT_TRUE(ok) << out;
    EXPECT_EQ(std::string(m.username), std::string(255, 'a'));
    EXPECT_EQ(m.reusable_credentials.size, 14u);
  }
  {  // 256 bytes do not: the failure is printed and field 40 was never reached
    APWelcome m = APWelcome_init_zero;
    bool ok = true;
    std::string out = captureDecode(APWelcome_fields, &m, apWelcome(std::string(256, 'a')).out, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(out, "Decode failed: string overflow\n");
    EXPECT_EQ(m.reusable_credentials.size, 0u);
  }
  struct HeaderCase {
    size_t uriLen, userFields;
    bool ok;
  } cases[] = {{511, 64, true}, {512, 0, false}, {10, 65, false}};
  for (const auto& c : cases) {
    Header h = Header_init_zero;
    bool ok = !c.ok;
    std::string out = captureDecode(Header_fields, &h, header(c.uriLen, c.userFields).out, &ok);
    EXPECT_EQ(ok, c.ok) << c.uriLen << "/" << c.userFields << " " << out;
    if (ok) {
      EXPECT_EQ(strlen(h.uri), c.uriLen);
      ASSERT_EQ(h.user_fields_count, c.userFields);
      // Index 63 relies on the only passing case having 64 user fields; a passing case with fewer
      // needs another index.
      EXPECT_STREQ(h.user_fields[63].key, "k63");
    } else {
      EXPECT_EQ(out.rfind("Decode failed: ", 0), 0u) << out;
    }
    pb_release(Header_fields, &h);
  }
}

TEST(ProtoCapacity, FixedLengthBytesAcceptExactSizeOrNothing) {
  struct Case {
    size_t len;
    bool ok;
  } cases[] = {{96, true}, {0, true}, {95, false}, {97, false}};
  for (const auto& c : cases) {
    Wire w;
    w.str(10, std::string(c.len, '\x07'));
    LoginCryptoDiffieHellmanChallenge m;
    // The 0x55 fill proves that the 0x00 expected for an empty field was written by the decode.
    memset(&m, 0x55, sizeof m);
    bool ok = !c.ok;
    captureDecode(LoginCryptoDiffieHellmanChallenge_fields, &m, w.out, &ok);
    EXPECT_EQ(ok, c.ok) << c.len;
    if (ok) {
      EXPECT_EQ(m.server_public_key[95], c.len ? 0x07 : 0x00) << c.len;
    }
  }
}

TEST(ProtoEncoding, ClientHelloAlwaysCarriesOnePackedCryptoSuite) {
  ClientHello hello = ClientHello_init_zero;  // the single suite is 0
  Bytes out = pbEncode(ClientHello_fields, &hello);
  // field 30, length-delimited (0xF2 0x01), one byte of content holding the value 0
  const Bytes packed = {0xF2, 0x01, 0x01, 0x00};
  EXPECT_NE(std::search(out.begin(), out.end(), packed.begin(), packed.end()), out.end())
      << bytesToHexString(out);
}

TEST(ProtoEncoding, FrameWithoutTypeDecodesAsTypeOne) {
  Frame f;
  // Leaves typ at 0, so the 1 expected below can only come from the decode.
  memset(&f, 0, sizeof f);
  Wire w;
  w.num(1, 1).num(4, 7);
  bool ok = false;
  captureDecode(Frame_fields, &f, w.out, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.typ, 1u);
  EXPECT_EQ(f.seq_nr, 7u);
  pb_release(Frame_fields, &f);
}

TEST(ProtoEncoding, OversizedMessageYieldsEmptyVectorAndLogsOnce) {
  velora::setDefaultLogger(true, false, false);
  Frame f = Frame_init_zero;
  std::vector<std::string> recipients(1700, std::string(60, 'r'));  // ~105 kB encoded
  std::vector<char*> ptrs;
  for (auto& r : recipients) ptrs.push_back(&r[0]);
  f.recipient_count = ptrs.size();
  // The frame only borrows pointers into recipients, so it must not go to pb_release, and
  // recipients must stay unchanged until the last encode.
  f.recipient = ptrs.data();
  Bytes out;
  std::string log = testutil::captureStdout([&] { out = pbEncode(Frame_fields, &f); });
  EXPECT_TRUE(out.empty());
  EXPECT_NE(log.find("Failed to encode message"), std::string::npos) << log;

  f.recipient_count = 1000;  // ~63 kB fits
  // Each recipient takes 63 bytes: a two-byte tag, one length byte and 60 characters.
  EXPECT_EQ(pbEncode(Frame_fields, &f).size(), 1000u * 63);
}

TEST(ProtoHelpers, PutStringNeverWritesPastTheMember) {
  struct {
    char name[8];
    char guard[4];
  } rec;
  struct Case {
    std::string value, expected;
  } cases[] = {
      {"short", "short"},
      {"1234567", "1234567"},
      {"12345678901", "1234567"},
      {"123456\xC3\xA9", "123456"},  // no half of a two-byte character at the end
      {"", ""},
  };
  for (const auto& c : cases) {
    // Refilled for each case, so the terminator must come from this call, even for the empty
    // string.
    memset(&rec, 'x', sizeof rec);
    pbPutString(c.value, rec.name);
    EXPECT_STREQ(rec.name, c.expected.c_str());
    EXPECT_EQ(std::string(rec.guard, 4), "xxxx");
  }
}

TEST(ProtoHelpers, ArrayToVector) {
  EXPECT_TRUE(pbArrayToVector(nullptr).empty());
  PB_BYTES_ARRAY_T(4) block = {0, {1, 2, 3, 4}};
  EXPECT_TRUE(pbArrayToVector(reinterpret_cast<pb_bytes_array_t*>(&block)).empty());
  // The size member decides how much is copied, not the capacity: the 4 stays behind.
  block.size = 3;
  EXPECT_EQ(pbArrayToVector(reinterpret_cast<pb_bytes_array_t*>(&block)), (Bytes{1, 2, 3}));
}

TEST(ProtoHelpers, CallbacksWriteOnlyWhatIsSet) {
  struct Case {
    Bytes gid;
    std::string uri;
    // The first byte says whether the field is present, the second is its value: {1, 0} writes an
    // explicit false, {0, 1} writes nothing.
    uint8_t queued[2];
    std::string context;
    Bytes expected;
  } cases[] = {
      {{}, "", {0, 1}, "", {}},
      {{}, "", {1, 0}, "", {0x18, 0x00}},
      {{0xAB}, "u", {1, 1}, "c", {0x0A, 0x01, 0xAB, 0x12, 0x01, 'u', 0x18, 0x01, 0x22, 0x01, 'c'}},
  };
  for (auto& c : cases) {
    TrackRef ref = TrackRef_init_zero;
    ref.gid.funcs.encode = &velora::nanopb::encodeVector;
    // The callbacks read through arg while pbEncode runs, so the case data must outlive that call.
    ref.gid.arg = &c.gid;
    ref.uri.funcs.encode = &velora::nanopb::encodeString;
    ref.uri.arg = &c.uri;
    ref.queued.funcs.encode = &velora::nanopb::encodeBoolean;
    ref.queued.arg = c.queued;
    ref.context.funcs.encode = &velora::nanopb::encodeString;
    ref.context.arg = &c.context;
    EXPECT_EQ(pbEncode(TrackRef_fields, &ref), c.expected);
  }
}
