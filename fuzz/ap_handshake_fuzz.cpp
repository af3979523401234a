// The access point's side of the handshake and login as the session reads it. Input: a 2-byte
// length L, then L bytes that the access point writes on the plain connection (normally one
// packet: 4-byte total length and an APResponseMessage), then the login answer as command and
// payload, which is encrypted with the keys the client derived, so that a well-formed
// handshake leads to the decoding of APWelcome.
#include "FuzzSupport.h"
#include "FennSession.h"
#include "LoginBlob.h"
#include "Shannon.h"

namespace {

using Bytes = std::vector<uint8_t>;

class HandshakeSession : public velora::Session {
 public:
  bool triggerTimeout() override { return true; }
  const Bytes& clientRecvKey() const { return challenges->shanRecvKey; }
};

velora::LoginBlob& credentials() {
  static velora::LoginBlob* blob = [] {
    auto* b = new velora::LoginBlob("Velora_Speaker");
    b->setCredentials({"simuser", 1, Bytes(64, 0x42)});
    return b;
  }();
  return *blob;
}

// True when `raw` holds a whole plain packet (the client reads nothing more of it then).
bool holdsWholePacket(const Bytes& raw) {
  if (raw.size() < 4) return false;
  uint32_t length = (static_cast<uint32_t>(raw[0]) << 24) | (static_cast<uint32_t>(raw[1]) << 16) |
                    (static_cast<uint32_t>(raw[2]) << 8) | raw[3];
  return length >= 4 && length <= raw.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::Listener listener;
  // Shared by every input: the login uses it only for its credentials.
  static std::shared_ptr<velora::LoginBlob> blob(&credentials(), [](velora::LoginBlob*) {});

  fuzzsupport::Reader in(data, size);
  Bytes answer = in.bytes(in.u16());
  uint8_t command = in.u8();
  Bytes payload = in.bytes(0xFFFF);

  auto plain = std::make_shared<velora::PlainConnection>();
  if (plain->connect(listener.address()) < 0) return 0;
  int peer = listener.acceptOne();
  if (peer < 0) return 0;
  fuzzsupport::writeAll(peer, answer.data(), answer.size());
  // A cut answer ends with the connection, as when the access point goes away.
  if (!holdsWholePacket(answer)) ::shutdown(peer, SHUT_WR);

  size_t credentialsSize = 0;
  {
    HandshakeSession session;
    if (session.connect(plain) && session.clientRecvKey().size() == 32) {
      Shannon cipher;
      cipher.key(session.clientRecvKey());
      cipher.nonce({0, 0, 0, 0});
      Bytes packet = {command, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
      packet.insert(packet.end(), payload.begin(), payload.end());
      cipher.encrypt(packet);
      Bytes mac(4);
      cipher.finish(mac);
      packet.insert(packet.end(), mac.begin(), mac.end());
      fuzzsupport::writeAll(peer, packet.data(), packet.size());
    }
    ::shutdown(peer, SHUT_WR);
    credentialsSize = session.authenticate(blob).size();
  }
  ::close(peer);
  fuzzsupport::keep(credentialsSize);
  return 0;
}
