// The access point's packet stream after login, read by the Mercury dispatcher. The input is
// a series of plaintext packets: command, 2-byte length, payload (the last one may end early,
// which the reader sees as a cut connection). They are encrypted and MAC'd as the access point
// sends them and read from a loopback TCP connection by the session's own encrypted
// connection; every packet goes through the dispatcher's packet handling (pings, country,
// audio keys, Mercury replies and events assembled over several packets, the stale-callback
// cleanup) with a few requests and a subscription pending, as in a running session.
#include <cstring>

#include "FuzzSupport.h"
#include "MercurySession.h"
#include "Shannon.h"

namespace {

using Bytes = std::vector<uint8_t>;
using velora::MercurySession;

const Bytes kToClientKey(32, 0x5A);
const Bytes kToApKey(32, 0xA5);

Bytes nonce(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// What the access point writes for the packets of the input.
Bytes encryptStream(const uint8_t* data, size_t size) {
  fuzzsupport::Reader in(data, size);
  Shannon cipher;
  cipher.key(kToClientKey);
  uint32_t count = 0;
  cipher.nonce(nonce(count));
  Bytes wire;
  while (in.left() > 0) {
    uint8_t command = in.u8();
    uint16_t length = in.u16();
    Bytes packet = {command, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    Bytes payload = in.bytes(length);
    packet.insert(packet.end(), payload.begin(), payload.end());
    cipher.encrypt(packet);
    Bytes mac(4);
    cipher.finish(mac);
    wire.insert(wire.end(), packet.begin(), packet.end());
    wire.insert(wire.end(), mac.begin(), mac.end());
    cipher.nonce(nonce(++count));
  }
  return wire;
}

size_t touch(MercurySession::Response& r) {
  size_t n = strlen(r.mercuryHeader.uri) + strlen(r.mercuryHeader.method) + (r.fail ? 1 : 0);
  for (const auto& part : r.parts) n += part.size() + (part.empty() ? 0 : part.back());
  return n;
}

class FuzzSession : public MercurySession {
 public:
  FuzzSession() : MercurySession(std::make_shared<velora::TimeProvider>()) {}

  // Runs on `plain` as the dispatcher does after a login.
  std::shared_ptr<velora::ShannonConnection> attach(std::shared_ptr<velora::PlainConnection> plain) {
    auto encrypted = std::make_shared<velora::ShannonConnection>();
    encrypted->wrapConnection(plain, kToApKey, kToClientKey);
    useConnections(plain, encrypted);
    isRunning = true;
    return encrypted;
  }

  // A request the dispatcher would drop as stale at its next cleanup.
  void addStaleRequest(uint64_t seq, ResponseCallback callback) {
    velora::RecursiveMutexLock lock(callbacksMutex);
    callbacks[seq] = CallbackEntry{std::move(callback), 0};
  }

  void stopRunning() { isRunning = false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static fuzzsupport::Listener listener;

  auto plain = std::make_shared<velora::PlainConnection>();
  if (plain->connect(listener.address()) < 0) return 0;
  int peer = listener.acceptOne();
  if (peer < 0) return 0;

  size_t seen = 0;
  {
    FuzzSession session;
    auto encrypted = session.attach(plain);
    auto reply = [&seen](MercurySession::Response& r) { seen += touch(r); };
    int resubscriptions = 0;
    const std::string userUri = "hm://remote/user/simuser/";
    std::function<void(MercurySession::Response&)> event = [&](MercurySession::Response& r) {
      seen += touch(r);
      // A subscriber may subscribe again from its callback.
      if (resubscriptions++ < 2) {
        seen += session.executeSubscription(MercurySession::RequestType::SUB, userUri, reply, event) !=
                MercurySession::kRequestFailed;
      }
    };
    // Sequence numbers 1 to 4 and audio keys 1 and 2, in the order the recorded sessions used.
    // A harness whose requests do not get these numbers would miss every recorded answer.
    auto key = [&seen](bool ok, const Bytes& payload) { seen += payload.size() + (ok ? 1 : 0); };
    if (session.executeSubscription(MercurySession::RequestType::GET, "hm://metadata/3/track/00", reply) != 1 ||
        session.executeSubscription(MercurySession::RequestType::SUB, userUri, reply, event) != 2 ||
        session.executeSubscription(MercurySession::RequestType::GET, "hm://metadata/3/track/01", reply) != 3 ||
        session.executeSubscription(MercurySession::RequestType::SEND, userUri, reply, nullptr, {{0x08, 0x01}}) != 4 ||
        session.requestAudioKey(Bytes(16, 1), Bytes(20, 2), key) != 1 ||
        session.requestAudioKey(Bytes(16, 3), Bytes(20, 4), key) != 2) {
      fprintf(stderr, "ap_packets: the session refused the harness's requests\n");
      abort();
    }
    session.addStaleRequest(5, reply);

    Bytes wire = encryptStream(data, size);
    fuzzsupport::writeAll(peer, wire.data(), wire.size());
    ::shutdown(peer, SHUT_WR);

    // Every input packet is at least 3 bytes: the stream ends well within this bound.
    for (size_t i = 0; i <= size / 3 + 1 && !session.isReconnectingNow(); i++) {
      velora::Packet packet = encrypted->recvPacket();
      session.handlePacket(packet, encrypted);
    }
    // What a reconnection does first: every pending request and subscription fails once.
    session.stopRunning();
    session.failAllPending();
  }
  ::close(peer);
  fuzzsupport::keep(seen);
  return 0;
}
