// A credentials POST to the zeroconf endpoint, from the form body on: form splitting and URL
// decoding, base64, the Diffie-Hellman check of the client key, both decoding stages of the
// blob and the reading of the inner record (readBlobInt).
//
// Input: the first byte selects how the rest is used.
//   even: the rest is the POST body as an app on the LAN sends it;
//   odd:  a 1-byte length n, a user name of n bytes, and the inner credentials record. The
//         record is encrypted here as an app does it for this device (second stage, then first
//         stage with a valid checksum), so that the device decodes it down to the record.
//         Bit 1 of the first byte pads the record to whole AES blocks.
#include <cjson/cJSON.h>
#include <mbedtls/aes.h>

#include "FennCrypto.h"
#include "FuzzSupport.h"
#include "LoginBlob.h"
#include "spotify_player.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string urlEncode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The app's side of the hand-over for one device.
struct App {
  CryptoMbedTLS crypto;
  Bytes shared;
  std::string clientKey;

  explicit App(velora::LoginBlob& device) {
    crypto.dhInit();
    cJSON* info = cJSON_Parse(device.buildZeroconfInfo().c_str());
    cJSON* key = cJSON_GetObjectItemCaseSensitive(info, "publicKey");
    Bytes devicePublic = crypto.base64Decode(cJSON_IsString(key) ? key->valuestring : "");
    cJSON_Delete(info);
    shared = crypto.dhCalculateShared(devicePublic);
    clientKey = crypto.base64Encode(crypto.publicKey);
    if (shared.empty()) abort();
  }

  Bytes sha1(const Bytes& data) {
    crypto.sha1Init();
    crypto.sha1Update(data);
    return crypto.sha1FinalBytes();
  }

  // Base64 text of the record chained forwards and encrypted block by block (AES-192-ECB).
  std::string secondStage(Bytes record, const std::string& username, const std::string& deviceId, bool pad) {
    if (pad && record.size() % 16 != 0) record.resize(record.size() + 16 - record.size() % 16, 0);
    for (size_t i = 16; i < record.size(); i++) record[i] ^= record[i - 16];
    Bytes derived = crypto.pbkdf2HmacSha1(sha1(Bytes(deviceId.begin(), deviceId.end())),
                                          Bytes(username.begin(), username.end()), 256, 20);
    Bytes key = sha1(derived);
    key.insert(key.end(), {0x00, 0x00, 0x00, 0x14});
    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_aes_setkey_enc(&aes, key.data(), 192);
    for (size_t at = 0; at + 16 <= record.size(); at += 16) {
      mbedtls_aes_crypt_ecb(&aes, MBEDTLS_AES_ENCRYPT, record.data() + at, record.data() + at);
    }
    mbedtls_aes_free(&aes);
    return crypto.base64Encode(record);
  }

  // IV, AES-128-CTR text and HMAC-SHA1 checksum.
  Bytes firstStage(const std::string& text) {
    Bytes baseKey = sha1(shared);
    baseKey.resize(16);
    Bytes checksumKey = crypto.sha1HMAC(baseKey, {'c', 'h', 'e', 'c', 'k', 's', 'u', 'm'});
    Bytes encryptionKey = crypto.sha1HMAC(baseKey, {'e', 'n', 'c', 'r', 'y', 'p', 't', 'i', 'o', 'n'});
    encryptionKey.resize(16);
    Bytes iv(16, 0x24);
    Bytes out(iv);
    Bytes encrypted(text.begin(), text.end());
    crypto.aesCTRXcrypt(encryptionKey, iv, encrypted.data(), encrypted.size());
    Bytes mac = crypto.sha1HMAC(checksumKey, encrypted);
    out.insert(out.end(), encrypted.begin(), encrypted.end());
    out.insert(out.end(), mac.begin(), mac.end());
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static velora::LoginBlob* device = new velora::LoginBlob("Velora_Speaker");
  static App* app = new App(*device);

  fuzzsupport::Reader in(data, size);
  uint8_t mode = in.u8();
  std::string body;
  if ((mode & 1) == 0) {
    Bytes rest = in.rest();
    body.assign(rest.begin(), rest.end());
  } else {
    Bytes name = in.bytes(in.u8());
    std::string username(name.begin(), name.end());
    std::string second = app->secondStage(in.rest(), username, device->getDeviceId(), (mode & 2) != 0);
    std::string blob = app->crypto.base64Encode(app->firstStage(second));
    body = "action=addUser&userName=" + urlEncode(username) + "&blob=" + urlEncode(blob) +
           "&clientKey=" + urlEncode(app->clientKey) + "&deviceName=Phone";
  }

  // Each input starts from a device without credentials.
  device->setCredentials({});
  ZeroconfAuthenticator::loadCredentialsForm(body, *device);
  fuzzsupport::keep(device->credentials().authData.size());
  return 0;
}
