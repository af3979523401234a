/*
 * Keeps a device's name, an id derived from it and the credentials that a client hands over.
 * buildZeroconfInfo publishes the Diffie-Hellman public key, and loadZeroconfQuery turns a
 * client's query into a blob and a shared key. loadZeroconf then removes two layers of encryption,
 * decodeBlob with the shared key and decodeBlobSecondary with a key made from user name and device
 * id, and stores the result in one step. decodeMutex covers the crypto object and the parse
 * cursor, credentialsMutex the stored credentials; where both are held, decodeMutex is taken
 * first.
 */
#include "LoginBlob.h"

#include <cjson/cJSON.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "FennCrypto.h"
#include "Logger.h"

namespace velora {

namespace {
// The device id is this prefix followed by 16 decimal digits of the name's hash.
const char kDeviceIdPrefix[] = "142137fd329622137a149016";
// Seed of the standard library's string hash.
const uint32_t kHashSeed = 0xc70f6907u;
}  // namespace

uint32_t LoginBlob::hashBytes32(const void* data, size_t len, uint32_t seed) {
  // MurmurHash2, 32-bit, in the form the standard string hash uses on 32-bit targets: the
  // length is mixed into the seed, words are read little-endian, the tail is mixed in from its
  // last byte down.
  const uint32_t m = 0x5bd1e995u;
  const auto* buf = static_cast<const unsigned char*>(data);
  uint32_t hash = seed ^ static_cast<uint32_t>(len);
  while (len >= 4) {
    // Building the word from single bytes gives the same value on any byte order and needs no
    // aligned pointer. An 11-byte input takes two passes and leaves 3 bytes for the switch below.
    uint32_t k = static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
                 (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
    k *= m;
    k ^= k >> 24;
    k *= m;
    hash *= m;
    hash ^= k;
    buf += 4;
    len -= 4;
  }
  // len is now 0 to 3. A tail of 3 falls through all the cases, mixing in buf[2], buf[1] and
  // buf[0] before a single multiplication; with no tail that multiplication is skipped.
  switch (len) {
    case 3:
      hash ^= static_cast<uint32_t>(buf[2]) << 16;
      [[fallthrough]];
    case 2:
      hash ^= static_cast<uint32_t>(buf[1]) << 8;
      [[fallthrough]];
    case 1:
      hash ^= static_cast<uint32_t>(buf[0]);
      hash *= m;
      break;
    default:
      break;
  }
  hash ^= hash >> 13;
  hash *= m;
  hash ^= hash >> 15;
  return hash;
}

// The same name gives the same id on every run. A 32-bit hash has at most 10 decimal digits, so it
// is padded with zeros: 1234 becomes 0000000000001234, and with the 24-character prefix the id has
// 40 characters. decodeBlobSecondary derives its key from the id, so changing the format changes
// that key as well.
std::string LoginBlob::computeDeviceId(const std::string& name) {
  char digits[24];
  uint32_t h = hashBytes32(name.data(), name.size(), kHashSeed);
  snprintf(digits, sizeof(digits), "%016" PRIu32, h);
  return std::string(kDeviceIdPrefix) + digits;
}

LoginBlob::LoginBlob(std::string name) : crypto(std::make_unique<CryptoMbedTLS>()), name(std::move(name)) {
  // Reads the member, because the parameter of the same name has already been moved from.
  deviceId = computeDeviceId(this->name);
  if (!crypto->dhInit()) {
    VELORA_LOG(error, "velora", "Failed to generate the Diffie-Hellman key pair: credentials cannot be received");
  }
}

LoginBlob::~LoginBlob() = default;

std::string LoginBlob::getDeviceId() const { return deviceId; }
std::string LoginBlob::getDeviceName() const { return name; }
std::string LoginBlob::getUserName() const { return credentials().username; }

// Returns a copy made under the lock, so a caller cannot see the user name of one login together
// with the data of another.
LoginBlob::Credentials LoginBlob::credentials() const {
  std::lock_guard<std::mutex> lock(credentialsMutex);
  return creds;
}

void LoginBlob::setCredentials(Credentials credentials) {
  std::lock_guard<std::mutex> lock(credentialsMutex);
  creds = std::move(credentials);
}

bool LoginBlob::hasCredentials() const {
  std::lock_guard<std::mutex> lock(credentialsMutex);
  return !creds.authData.empty();
}

// Reads one number at blobSkipPosition and moves the cursor past it. Values below 0x80 take one
// byte; otherwise the first byte holds the low 7 bits and the second is shifted above them, so
// 0x96 0x01 gives 22 + 128 = 150. Two bytes at most cap the result at 32767. Past the end it
// returns 0, leaves the cursor alone and sets blobReadFailed, which stays set so that the caller
// can test it once after several reads.
int LoginBlob::readBlobInt(const std::vector<uint8_t>& data) {
  size_t p = static_cast<size_t>(blobSkipPosition);
  if (blobSkipPosition < 0 || p >= data.size()) {
    blobReadFailed = true;
    VELORA_LOG(error, "velora", "readBlobInt: blobSkipPosition %u out of bounds (size=%u)",
               static_cast<unsigned>(blobSkipPosition), static_cast<unsigned>(data.size()));
    return 0;
  }
  int b0 = data[p];
  if (b0 < 0x80) {
    blobSkipPosition += 1;
    return b0;
  }
  if (p + 1 < data.size()) {
    int b1 = data[p + 1];
    blobSkipPosition += 2;
    return (b0 & 0x7f) | (b1 << 7);
  }
  blobReadFailed = true;
  VELORA_LOG(error, "velora", "readBlobInt: blobSkipPosition+1 %u out of bounds (size=%u)",
             static_cast<unsigned>(p + 1), static_cast<unsigned>(data.size()));
  return 0;
}

namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Compares without an early exit, so the time taken does not tell how much of a MAC matched.
bool sameBytes(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string LoginBlob::buildZeroconfInfo() {
  // Fetched before decodeMutex is locked, so credentialsMutex is taken and released on its own
  // here.
  const std::string user = getUserName();
  std::lock_guard<std::mutex> lock(decodeMutex);
  cJSON* root = cJSON_CreateObject();
  if (root == nullptr) {
    VELORA_LOG(error, "velora", "Failed to create JSON object for zeroconf info");
    return "{}";
  }
  cJSON_AddNumberToObject(root, "status", 101);
  cJSON_AddStringToObject(root, "statusString", "OK");
  cJSON_AddStringToObject(root, "version", "2.7.1");
  cJSON_AddStringToObject(root, "libraryVersion", "1.0.0");
  cJSON_AddStringToObject(root, "accountReq", "PREMIUM");
  cJSON_AddStringToObject(root, "brandDisplayName", "velora");
  cJSON_AddStringToObject(root, "modelDisplayName", name.c_str());
  cJSON_AddStringToObject(root, "voiceSupport", "NO");
  cJSON_AddStringToObject(root, "availability", user.c_str());
  cJSON_AddNumberToObject(root, "productID", 0);
  cJSON_AddStringToObject(root, "tokenType", "default");
  cJSON_AddStringToObject(root, "groupStatus", "NONE");
  cJSON_AddStringToObject(root, "resolverVersion", "0");
  cJSON_AddStringToObject(root, "scope", "streaming,client-authorization-universal");
  cJSON_AddStringToObject(root, "activeUser", "");
  cJSON_AddStringToObject(root, "deviceID", deviceId.c_str());
  cJSON_AddStringToObject(root, "remoteName", name.c_str());
  // cJSON stores its own copy of the string, so the temporary from base64Encode may die at the end
  // of this statement.
  cJSON_AddStringToObject(root, "publicKey", crypto->base64Encode(crypto->publicKey).c_str());
  cJSON_AddStringToObject(root, "deviceType", "deviceType");
  char* printed = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  if (printed == nullptr) {
    VELORA_LOG(error, "velora", "Failed to print zeroconf info JSON");
    return "{}";
  }
  // The printed text is a separate allocation that outlives root; it is copied and then has to be
  // returned through cJSON_free.
  std::string out(printed);
  cJSON_free(printed);
  return out;
}

// operator[] inserts an empty string for an absent key, so query cannot be const and a missing
// field looks like an empty one. The two base64 checks let empty text through, since they reject
// only non-empty text that decodes to nothing.
void LoginBlob::loadZeroconfQuery(std::map<std::string, std::string>& query) {
  const std::string userName = query["userName"];
  const std::string blobText = query["blob"];
  const std::string clientKeyText = query["clientKey"];
  const std::string deviceName = query["deviceName"];  // sent by apps, not needed here
  (void)deviceName;

  std::vector<uint8_t> blob;
  std::vector<uint8_t> sharedKey;
  size_t clientKeySize = 0;
  {
    // The lock ends with this block because loadZeroconf locks decodeMutex again, and one thread
    // must not lock a std::mutex twice.
    std::lock_guard<std::mutex> lock(decodeMutex);
    std::vector<uint8_t> clientKey = crypto->base64Decode(clientKeyText);
    blob = crypto->base64Decode(blobText);
    if (!clientKeyText.empty() && clientKey.empty()) {
      VELORA_LOG(error, "velora", "Zeroconf clientKey is not valid base64, credentials ignored");
      return;
    }
    if (!blobText.empty() && blob.empty()) {
      VELORA_LOG(error, "velora", "Zeroconf blob is not valid base64, credentials ignored");
      return;
    }
    clientKeySize = clientKey.size();
    sharedKey = crypto->dhCalculateShared(clientKey);
  }
  if (sharedKey.empty()) {
    VELORA_LOG(error, "velora", "Zeroconf clientKey is not a usable public key (%u bytes), credentials ignored",
               static_cast<unsigned>(clientKeySize));
    return;
  }
  loadZeroconf(blob, sharedKey, deviceId, userName);
}

// The blob is a 16-byte IV, the ciphertext and a 20-byte MAC, so 100 bytes carry 64 bytes of
// ciphertext. Every failure returns an empty vector, which is the one thing the caller tests. The
// caller must hold decodeMutex.
std::vector<uint8_t> LoginBlob::decodeBlob(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& sharedKey) {
  const size_t ivSize = 16;
  const size_t macSize = 20;
  // Without this check the iterator ranges below could run backwards. Exactly 36 bytes pass and
  // leave an empty ciphertext, which the caller also treats as a failure.
  if (blob.size() < ivSize + macSize) {
    VELORA_LOG(error, "velora", "Zeroconf blob too short (%u bytes), credentials ignored",
               static_cast<unsigned>(blob.size()));
    return {};
  }
  crypto->sha1Init();
  crypto->sha1Update(sharedKey);
  std::vector<uint8_t> baseKey = crypto->sha1FinalBytes();
  // SHA-1 yields 20 bytes, of which 16 form the base key. The two labels then give separate keys
  // for the MAC and for AES; the latter is cut to 16 bytes, the AES-128 key size.
  baseKey.resize(16);
  std::vector<uint8_t> checksumKey = crypto->sha1HMAC(baseKey, bytesOf("checksum"));
  std::vector<uint8_t> encryptionKey = crypto->sha1HMAC(baseKey, bytesOf("encryption"));
  encryptionKey.resize(16);

  std::vector<uint8_t> iv(blob.begin(), blob.begin() + ivSize);
  std::vector<uint8_t> encrypted(blob.begin() + ivSize, blob.end() - macSize);
  std::vector<uint8_t> mac = crypto->sha1HMAC(checksumKey, encrypted);
  // Compared before decrypting, so data that was altered or made with another shared key never
  // reaches the cipher.
  if (mac.size() != macSize || !sameBytes(mac.data(), blob.data() + blob.size() - macSize, macSize)) {
    VELORA_LOG(error, "velora", "Mac doesn't match!");
    return {};
  }
  if (!crypto->aesCTRXcrypt(encryptionKey, iv, encrypted.data(), encrypted.size())) return {};
  return encrypted;
}

// The first stage's output is base64 text. Its key comes from the device id and the user name, so
// both must be the ones the sender used. Expects decodeMutex to be held, like decodeBlob.
std::vector<uint8_t> LoginBlob::decodeBlobSecondary(const std::vector<uint8_t>& blob, const std::string& username,
                                                    const std::string& deviceId) {
  std::string text(blob.begin(), blob.end());
  std::vector<uint8_t> bytes = crypto->base64Decode(text);
  if (bytes.empty()) {
    VELORA_LOG(error, "velora", "Zeroconf inner blob is not valid base64, credentials ignored");
    return {};
  }
  crypto->sha1Init();
  crypto->sha1Update(bytesOf(deviceId));
  std::vector<uint8_t> secret = crypto->sha1FinalBytes();
  std::vector<uint8_t> derived = crypto->pbkdf2HmacSha1(secret, bytesOf(username), 256, 20);
  crypto->sha1Init();
  crypto->sha1Update(derived);
  std::vector<uint8_t> key = crypto->sha1FinalBytes();
  // Brings the 20-byte digest to 24 bytes, the key length of AES-192.
  key.insert(key.end(), {0x00, 0x00, 0x00, 0x14});
  if (!crypto->aesECBdecrypt(key, bytes)) return {};
  // Undoes a chaining of each 16-byte block with the one before it. It runs from the end down so
  // that each byte meets a neighbour that is still unchanged: byte 40 is combined with byte 24
  // before byte 24 is combined with byte 8. The first 16 bytes stay as decrypted.
  for (size_t i = bytes.size(); i-- > 16;) bytes[i] ^= bytes[i - 16];
  return bytes;
}

void LoginBlob::loadZeroconf(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& sharedKey,
                             const std::string& deviceId, const std::string& username) {
  // Held for the whole decode, since the running SHA-1 in crypto, blobSkipPosition and
  // blobReadFailed are shared by all calls.
  std::lock_guard<std::mutex> lock(decodeMutex);
  std::vector<uint8_t> firstStage = decodeBlob(blob, sharedKey);
  if (firstStage.empty()) return;
  std::vector<uint8_t> inner = decodeBlobSecondary(firstStage, username, deviceId);
  if (inner.empty()) return;

  // Layout: tag, length + user name, tag, auth type, tag, length + credential bytes.
  blobReadFailed = false;
  // For a 5-byte name the length is at 1, the name at 2 to 6, a tag at 7, the type at 8, a tag at
  // 9, the data length at 10 and the data from 11 on.
  blobSkipPosition = 1;
  int nameLength = readBlobInt(inner);
  blobSkipPosition += nameLength + 1;
  int type = readBlobInt(inner);
  blobSkipPosition += 1;
  int dataLength = readBlobInt(inner);
  // The skips above are not checked one by one and may have moved the cursor past the end. The
  // difference is then negative, so even a dataLength of 0 is rejected.
  long long remaining = static_cast<long long>(inner.size()) - blobSkipPosition;
  if (blobReadFailed || remaining < dataLength) {
    VELORA_LOG(error, "velora", "Zeroconf inner blob is truncated (%u bytes), credentials ignored",
               static_cast<unsigned>(inner.size()));
    return;
  }
  // Everything checked: hand the credentials over as one value.
  Credentials accepted;
  accepted.username = username;
  accepted.authType = type;
  accepted.authData.assign(inner.begin() + blobSkipPosition, inner.begin() + blobSkipPosition + dataLength);
  setCredentials(std::move(accepted));
}

}  // namespace velora
