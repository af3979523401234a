/*
 * Compares the Shannon cipher with stored reference vectors and checks that a sender and a
 * receiver instance stay in step. Hex strings from a JSON file become bytes, pass through the
 * cipher in place, and are compared with the expected ciphertext and MAC. For each message the
 * calls go key, nonce, encrypt or decrypt, then finish; a further message under the same key needs
 * only a new nonce.
 */
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Shannon.h"
#include "Utils.h"
#include "testutil.h"

using Bytes = std::vector<uint8_t>;

namespace {

using testutil::fromHex;

// A missing or non-string field gives a marker that is not hex, so a direct comparison with it
// fails and shows the reason.
std::string hexOf(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(item) ? item->valuestring : "<missing>";
}

Bytes nonceBE(uint32_t n) { return {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}; }

// Reference vectors of the published cipher, reproduced by two independent builds of it.
class ShannonVectors : public testing::Test {
 protected:
  void SetUp() override {
    doc = testutil::parseJson(testutil::readFile(std::string(VELORA_SOURCE_DIR) + "/tests/data/shannon-vectors.json"));
    ASSERT_NE(doc, nullptr);
  }
  // Owns the parsed tree; the cJSON pointers used in the tests point into it and are valid only
  // while it lives.
  testutil::Json doc;
};

// Runs data through the cipher in chunks of the given lengths (the rest in one last chunk).
Bytes run(Shannon& s, Bytes data, const std::vector<size_t>& splits, bool decrypt) {
  size_t off = 0;
  std::vector<size_t> chunks = splits;
  size_t total = 0;
  for (size_t c : chunks) total += c;
  // The splits may add up to at most the data size. With 12 bytes and splits 1 and 5, a last chunk
  // of 6 is added.
  if (total < data.size()) chunks.push_back(data.size() - total);
  for (size_t c : chunks) {
    if (decrypt) {
      s.decrypt(data.data() + off, c);
    } else {
      s.encrypt(data.data() + off, c);
    }
    off += c;
  }
  return data;
}

}  // namespace

TEST_F(ShannonVectors, EveryCaseEncryptsAndDecrypts) {
  const cJSON* cases = cJSON_GetObjectItemCaseSensitive(doc.get(), "cases");
  ASSERT_TRUE(cJSON_IsArray(cases));
  int count = 0;
  const cJSON* c;
  cJSON_ArrayForEach(c, cases) {
    count++;
    SCOPED_TRACE(hexOf(c, "name"));
    std::vector<size_t> splits;
    const cJSON* sp = cJSON_GetObjectItemCaseSensitive(c, "splits");
    const cJSON* n;
    cJSON_ArrayForEach(n, sp) splits.push_back(size_t(n->valueint));
    const Bytes plain = fromHex(hexOf(c, "plaintext"));
    const Bytes cipher = fromHex(hexOf(c, "ciphertext"));
    const Bytes mac = fromHex(hexOf(c, "mac4"));

    Shannon s;
    s.key(fromHex(hexOf(c, "key")));
    s.nonce(fromHex(hexOf(c, "nonce")));
    // Uneven chunks must give the same stream as one call, so the cipher has to carry a partly
    // used word across calls.
    EXPECT_EQ(run(s, plain, splits, false), cipher);
    Bytes got(4);
    s.finish(got);
    EXPECT_EQ(got, mac);

    // The receiving side: a second instance with the same key and nonce.
    Shannon r;
    r.key(fromHex(hexOf(c, "key")));
    r.nonce(fromHex(hexOf(c, "nonce")));
    EXPECT_EQ(run(r, cipher, splits, true), plain);
    Bytes got2(4);
    r.finish(got2);
    EXPECT_EQ(got2, mac);
  }
  // Guards against a shortened or empty vector file, with which the loop would pass having checked
  // little or nothing.
  EXPECT_GE(count, 7);
}

TEST_F(ShannonVectors, PacketSequenceWithCountingNonces) {
  const cJSON* conn = cJSON_GetObjectItemCaseSensitive(doc.get(), "connection");
  ASSERT_NE(conn, nullptr);
  Shannon tx, rx;
  tx.key(fromHex(hexOf(conn, "key")));
  rx.key(fromHex(hexOf(conn, "key")));
  tx.nonce(nonceBE(0));
  rx.nonce(nonceBE(0));
  uint32_t i = 0;
  const cJSON* p;
  cJSON_ArrayForEach(p, cJSON_GetObjectItemCaseSensitive(conn, "packets")) {
    SCOPED_TRACE(i);
    Bytes data = fromHex(hexOf(p, "plaintext"));
    tx.encrypt(data);
    EXPECT_EQ(bytesToHexString(data), hexOf(p, "ciphertext"));
    Bytes mac(4);
    tx.finish(mac);
    EXPECT_EQ(bytesToHexString(mac), hexOf(p, "mac4"));

    // data now holds the ciphertext tx produced in place, so rx works on real output and not on
    // the stored vector.
    rx.decrypt(data);
    EXPECT_EQ(bytesToHexString(data), hexOf(p, "plaintext"));
    Bytes rmac(4);
    rx.finish(rmac);
    EXPECT_EQ(rmac, mac);

    i++;
    // Both sides move to the next nonce only after finish() has closed the packet. The nonce set
    // after the last packet, 5, goes unused.
    tx.nonce(nonceBE(i));
    rx.nonce(nonceBE(i));
  }
  EXPECT_EQ(i, 5u);
}

TEST(Shannon, LongerMacStartsWithTheFourByteMac) {
  const Bytes key(32, 0x42);
  Bytes mac4(4), mac7(7);
  for (Bytes* mac : {&mac4, &mac7}) {
    Shannon s;
    s.key(key);
    s.nonce(nonceBE(9));
    // Six bytes are one full 32-bit word and a half, so finish() also has to deal with a partial
    // word.
    Bytes data = {1, 2, 3, 4, 5, 6};
    s.encrypt(data);
    s.finish(*mac);
  }
  EXPECT_TRUE(std::equal(mac4.begin(), mac4.end(), mac7.begin()));
}
