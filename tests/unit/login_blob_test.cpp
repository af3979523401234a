/*
 * Checks the login side of the device handover: the device id derived from the speaker name, the
 * JSON info document, the length reader, the secondary decryption and the full handover from app
 * to device. The simpler tests call LoginBlob directly with fixed inputs. The handover tests let a
 * simulated app encrypt against the public key that the device publishes in its info document,
 * then pass the resulting form to loadZeroconfQuery and inspect the credentials. Rejected input is
 * judged by two things together: the log line it produces and the earlier credentials staying in
 * place.
 */
#include "LoginBlob.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <functional>
#include <string>

#include "testutil.h"
#include "zeroconf_app.h"

using velora::LoginBlob;

namespace {

// Gives "" for a missing key, a value that is not a string and a document that does not parse, so
// a caller cannot tell these from an empty string. The text is copied before cJSON_Delete frees
// the tree that valuestring points into.
std::string jsonString(const std::string& doc, const char* key) {
  cJSON* root = cJSON_Parse(doc.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  std::string value = cJSON_IsString(item) ? item->valuestring : "";
  cJSON_Delete(root);
  return value;
}

using testutil::captureLog;

}  // namespace

// The id is a fixed 24-character prefix followed by the name's hash as 16 zero-padded decimal
// digits, 40 characters in all. It has to depend on the name alone, so two objects with the same
// name must agree.
TEST(DeviceIdTest, StableAcrossStartsAndEndsInSixteenDigits) {
  LoginBlob first("Velora_Speaker");
  LoginBlob second("Velora_Speaker");
  const std::string id = first.getDeviceId();
  EXPECT_EQ(id, second.getDeviceId());
  ASSERT_EQ(id.size(), 40u);
  EXPECT_EQ(id.substr(0, 24), "142137fd329622137a149016");
  // The cast matters because isdigit is undefined for negative char values.
  for (size_t i = 24; i < 40; ++i) EXPECT_TRUE(isdigit(static_cast<unsigned char>(id[i]))) << id;
  // A 32-bit hash has at most 10 digits.
  EXPECT_EQ(id.substr(24, 6), "000000");
  EXPECT_NE(LoginBlob::computeDeviceId("Velora_Speaker2"), id);
  EXPECT_EQ(first.getDeviceName(), "Velora_Speaker");
}

// These checks need no reference values: they compare hashes with each other, while the next test
// pins exact results.
TEST(DeviceIdTest, HashIsMurmurHash2OfTheBytes) {
  // The empty input leaves only the final mix of seed ^ 0; every tail length takes its own path.
  EXPECT_EQ(LoginBlob::hashBytes32("", 0, 0), 0u);
  std::vector<uint32_t> seen;
  // Lengths 1 to 8 leave tails of 1, 2, 3 and 0 bytes after the four-byte words, once with no full
  // word or the first one and once with the second. Comparing each hash with the earlier ones
  // catches a tail byte that is left out.
  for (size_t len = 1; len <= 8; ++len) {
    uint32_t h = LoginBlob::hashBytes32("abcdefgh", len, 0xc70f6907u);
    for (uint32_t s : seen) EXPECT_NE(h, s);
    seen.push_back(h);
  }
  // Only the bytes count, not where they sit in memory (words are read byte by byte).
  char buf[16] = "xVelora_Speaker";
  // Starting at buf + 1 shifts the same 14 characters by one byte, so at least one of the two
  // inputs is not word-aligned.
  EXPECT_EQ(LoginBlob::hashBytes32(buf + 1, 14, 0xc70f6907u), LoginBlob::hashBytes32("Velora_Speaker", 14, 0xc70f6907u));
}

// The device id must be what the standard string hash gives on the boards' 32-bit targets,
// whatever the word size of the machine the daemon runs on. The ids below were taken from
// std::hash<std::string> built for armhf; on a 32-bit target the test also asks the library itself.
TEST(DeviceIdTest, SameIdsAsTheStandardStringHashOf32BitTargets) {
  // The name with non-ASCII bytes is written as adjacent literals because a hex escape takes in
  // every hex digit that follows; "\xbc" directly before "che" would swallow the c.
  const struct {
    std::string name;
    uint32_t hash;
  } cases[] = {
      {"Velora_Speaker", 3725142383u},
      {"", 3990065800u},
      {"a", 2167009006u},
      {"abc", 3350977461u},
      {"abcd", 804720481u},
      {"K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85", 2962338598u},  // bytes above 0x7f
      {"Living Room Speaker 2", 1196322180u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginBlob::hashBytes32(c.name.data(), c.name.size(), 0xc70f6907u), c.hash) << c.name;
    // Sixteen digits and the terminator. For "abcd" the hash 804720481 has nine digits, so seven
    // zeros go in front: 0000000804720481.
    char digits[17];
    snprintf(digits, sizeof(digits), "%016u", static_cast<unsigned>(c.hash));
    EXPECT_EQ(LoginBlob::computeDeviceId(c.name), std::string("142137fd329622137a149016") + digits) << c.name;
    // With a wider size_t the library uses another hash, so the comparison only makes sense where
    // size_t has four bytes.
    if (sizeof(size_t) == 4) {
      EXPECT_EQ(std::hash<std::string>{}(c.name), static_cast<size_t>(c.hash)) << c.name;
    }
  }
}

// Compares the key order first and then the raw text, so a change in order, number format or
// spacing is caught even though a JSON parser would accept it.
TEST(ZeroconfInfoTest, MembersInOrderBeforeAnyHandOver) {
  LoginBlob blob("Velora_Speaker");
  const std::string doc = blob.buildZeroconfInfo();
  cJSON* root = cJSON_Parse(doc.c_str());
  ASSERT_NE(root, nullptr) << doc;
  std::vector<std::string> keys;
  // The keys are copied into std::string, which lets the tree be freed before the comparison.
  for (const cJSON* it = root->child; it != nullptr; it = it->next) keys.push_back(it->string);
  cJSON_Delete(root);
  const std::vector<std::string> expected = {
      "status",       "statusString",  "version",        "libraryVersion", "accountReq",
      "brandDisplayName", "modelDisplayName", "voiceSupport", "availability", "productID",
      "tokenType",    "groupStatus",   "resolverVersion", "scope",         "activeUser",
      "deviceID",     "remoteName",    "publicKey",      "deviceType"};
  EXPECT_EQ(keys, expected);

  // The expected text stops where the public key value begins, because that value is checked only
  // by its decoded length.
  const std::string head =
      "{\"status\":101,\"statusString\":\"OK\",\"version\":\"2.7.1\",\"libraryVersion\":\"1.0.0\","
      "\"accountReq\":\"PREMIUM\",\"brandDisplayName\":\"velora\",\"modelDisplayName\":\"Velora_Speaker\","
      "\"voiceSupport\":\"NO\",\"availability\":\"\",\"productID\":0,\"tokenType\":\"default\","
      "\"groupStatus\":\"NONE\",\"resolverVersion\":\"0\",\"scope\":\"streaming,client-authorization-universal\","
      "\"activeUser\":\"\",\"deviceID\":\"" +
      blob.getDeviceId() + "\",\"remoteName\":\"Velora_Speaker\",\"publicKey\":\"";
  EXPECT_EQ(doc.substr(0, head.size()), head);
  // The closing text is exactly 28 characters long, counting the quote that ends the public key.
  EXPECT_EQ(doc.substr(doc.size() - 28), "\",\"deviceType\":\"deviceType\"}");

  CryptoMbedTLS c;
  EXPECT_EQ(c.base64Decode(jsonString(doc, "publicKey")).size(), 96u);
}

// A set high bit means that a second byte follows and carries the bits from 7 upwards: 0x81 0x01
// gives 1 + (1 << 7) = 129. The position moves on by the number of bytes used, and a read out of
// bounds returns 0 and leaves it where it was.
TEST(ReadBlobIntTest, OneAndTwoByteValuesAndBounds) {
  LoginBlob blob("x");
  std::vector<uint8_t> data = {0x05, 0x81, 0x01, 0x7f, 0x90};
  blob.blobSkipPosition = 0;
  EXPECT_EQ(blob.readBlobInt(data), 5);
  EXPECT_EQ(blob.blobSkipPosition, 1);
  EXPECT_EQ(blob.readBlobInt(data), 129);
  EXPECT_EQ(blob.blobSkipPosition, 3);
  EXPECT_EQ(blob.readBlobInt(data), 127);
  std::string out = captureLog([&] { EXPECT_EQ(blob.readBlobInt(data), 0); });  // 0x90 with no second byte
  EXPECT_NE(out.find("readBlobInt: blobSkipPosition+1 5 out of bounds (size=5)"), std::string::npos) << out;
  EXPECT_EQ(blob.blobSkipPosition, 4);
  blob.blobSkipPosition = 5;
  out = captureLog([&] { EXPECT_EQ(blob.readBlobInt(data), 0); });
  EXPECT_NE(out.find("readBlobInt: blobSkipPosition 5 out of bounds (size=5)"), std::string::npos) << out;
}

TEST(SecondStageTest, ChainingRoundTripsForShortAndLongBlobs) {
  LoginBlob blob("Velora_Speaker");
  CryptoMbedTLS c;
  // The lengths fall just below, on and just above a multiple of 16, and 200 is twelve times 16
  // plus 8, so partial last blocks are covered as well as several full ones.
  for (size_t len : {15u, 16u, 17u, 33u, 200u}) {
    std::vector<uint8_t> plain(len);
    // Since 7 is odd, the values do not repeat within 256 bytes, so swapped or repeated blocks
    // would show up in the comparison.
    for (size_t i = 0; i < len; ++i) plain[i] = static_cast<uint8_t>(i * 7 + 3);
    std::string text = zeroconf_app::encryptSecondary(c, plain, "user", blob.getDeviceId());
    EXPECT_EQ(blob.decodeBlobSecondary(zeroconf_app::bytesOf(text), "user", blob.getDeviceId()), plain) << len;
  }
}

// Each test gets its own device and app. devKey reads the key from the info document, as a real
// app would, so the encryption uses what the device actually publishes.
class HandOverTest : public ::testing::Test {
 protected:
  LoginBlob blob{"Velora_Speaker"};
  zeroconf_app::App app;
  std::string devKey() { return jsonString(blob.buildZeroconfInfo(), "publicKey"); }
  std::string blobFor(const std::string& user, unsigned type, const std::vector<uint8_t>& data) {
    return app.blobFor(devKey(), blob.getDeviceId(), user, type, data);
  }
  std::map<std::string, std::string> form(const std::string& user, const std::string& b64blob) {
    return {{"userName", user}, {"blob", b64blob}, {"clientKey", app.clientKey()}, {"deviceName", "phone"}};
  }
};

TEST_F(HandOverTest, TakesExactlyWhatTheAppEncrypted) {
  // 300 bytes do not fit a one-byte length, whose limit is 127. In the two-byte form it is 0xAC
  // 0x02, read back as 44 + 2 * 128.
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  auto q = form("alice", blobFor("alice", 1, data));
  blob.loadZeroconfQuery(q);
  EXPECT_EQ(blob.getUserName(), "alice");
  EXPECT_EQ(blob.credentials().authType, 1);
  EXPECT_EQ(blob.credentials().authData, data);
  // An accepted handover shows the user under availability, while activeUser stays empty.
  EXPECT_EQ(jsonString(blob.buildZeroconfInfo(), "availability"), "alice");
  EXPECT_EQ(jsonString(blob.buildZeroconfInfo(), "activeUser"), "");
}

// Alice's accepted handover is the baseline. The cases then run one after another on the same
// device, so anything a rejected form leaves behind shows up as a change to her name, type or
// data.
TEST_F(HandOverTest, RejectedBlobsChangeNothing) {
  const std::vector<uint8_t> good = {1, 2, 3, 4, 5};
  auto first = form("alice", blobFor("alice", 1, good));
  blob.loadZeroconfQuery(first);
  ASSERT_EQ(blob.credentials().authData, good);

  CryptoMbedTLS c;
  std::vector<uint8_t> tampered = c.base64Decode(blobFor("bob", 2, {9, 9}));
  // Flipping a single bit of the last byte is enough to make the checksum comparison fail.
  tampered.back() ^= 0x01;
  std::vector<uint8_t> inner = zeroconf_app::innerBlob("bob", 2, {9, 9, 9, 9});
  std::vector<uint8_t> cut(inner.begin(), inner.end() - 2);  // announces 4 data bytes, holds 2
  std::vector<uint8_t> noLength = {0x49, 0x03, 'b', 'o', 'b', 0x50, 0x02, 0x51};  // data length missing
  struct Case {
    const char* what;
    std::map<std::string, std::string> query;
    const char* line;
  };
  std::vector<Case> cases = {
      {"wrong checksum", form("bob", c.base64Encode(tampered)), "Mac doesn't match!"},
      {"short blob", form("bob", c.base64Encode(std::vector<uint8_t>(35, 1))), "too short"},
      {"blob not base64", form("bob", "@@@not base64@@@"), "blob is not valid base64"},
      {"truncated inner blob",
       form("bob", app.blobForInner(devKey(), blob.getDeviceId(), "bob", cut)), "inner blob is truncated"},
      {"inner blob without data length",
       form("bob", app.blobForInner(devKey(), blob.getDeviceId(), "bob", noLength)), "inner blob is truncated"},
      {"no client key", {{"userName", "bob"}, {"blob", blobFor("bob", 2, {9})}}, "not a usable public key"},
      {"client key not base64",
       {{"userName", "bob"}, {"blob", blobFor("bob", 2, {9})}, {"clientKey", "a b"}}, "clientKey is not valid base64"},
      {"empty form", {}, "not a usable public key"},
  };
  for (auto& tc : cases) {
    std::string out = captureLog([&] { blob.loadZeroconfQuery(tc.query); });
    EXPECT_NE(out.find(tc.line), std::string::npos) << tc.what << ": " << out;
    EXPECT_EQ(blob.getUserName(), "alice") << tc.what;
    EXPECT_EQ(blob.credentials().authType, 1) << tc.what;
    EXPECT_EQ(blob.credentials().authData, good) << tc.what;
    // The loader works on the caller's map: all three keys must exist afterwards, even for the
    // form that started out empty.
    EXPECT_TRUE(tc.query.count("userName") && tc.query.count("blob") && tc.query.count("clientKey")) << tc.what;
  }
}
