/*
 * Brings up a connection to an access point and logs in on it, while another thread may end the
 * session meanwhile. connectWithRandomAp() resolves an address, dials it and gives the plain
 * connection to connect(), which agrees the keys and publishes the encrypted one; authenticate()
 * then logs in over that. connMutex guards conn, shanConn and closeRequested, but is not held
 * while dialling, sending or receiving. close() sets closeRequested and no method here clears it,
 * so connectWithRandomAp() refuses to dial afterwards.
 */
#include "FennSession.h"

#include <unistd.h>

#include <chrono>

#include "ApResolve.h"
#include "Logger.h"
#include "NanoPBHelper.h"
#include "Settings.h"

namespace velora {

Session::Session() : challenges(std::make_unique<AuthChallenges>()), deviceId(setting("login_device_id")) {}

Session::~Session() {
  MutexLock lock(connMutex);
  if (conn) {
    // The connection may outlive the session in another holder; it must not call back into it.
    conn->close();
    // The handlers set by connect() and connectWithRandomAp() capture a raw this, which dangles
    // once the destructor is done.
    conn->timeoutHandler = nullptr;
  }
}

// Hands out a shared copy, so the caller's connection stays alive even if releaseConnections()
// drops the session's own reference a moment later.
std::shared_ptr<ShannonConnection> Session::currentShanConn() {
  MutexLock lock(connMutex);
  return shanConn;
}

std::shared_ptr<PlainConnection> Session::currentConn() {
  MutexLock lock(connMutex);
  return conn;
}

void Session::releaseConnections() {
  std::shared_ptr<PlainConnection> oldConn;
  std::shared_ptr<ShannonConnection> oldShan;
  {
    // Only the swap needs the lock: closing, and destroying the last references, happen after it
    // is released.
    MutexLock lock(connMutex);
    oldConn.swap(conn);
    oldShan.swap(shanConn);
  }
  if (oldConn) oldConn->close();
}

// Unlike releaseConnections(), this does not close the connection it replaces; it only drops the
// session's reference to it.
void Session::useConnections(std::shared_ptr<PlainConnection> plain, std::shared_ptr<ShannonConnection> encrypted) {
  MutexLock lock(connMutex);
  conn = std::move(plain);
  shanConn = std::move(encrypted);
}

// Returns the non-negative result of the plain connect once the handshake has succeeded too. No
// address, a closed session or a failed handshake give -1. Only a failed dial is retried, each
// time with the same address; if all attempts fail, the last dial's result is returned.
int Session::connectWithRandomAp() {
  ApResolve resolver("");
  auto plain = std::make_shared<PlainConnection>();
  plain->timeoutHandler = [this]() { return triggerTimeout(); };
  plain->setConnectTimeoutMs(connectTimeoutMs);

  std::string address = resolver.fetchFirstApAddress();
  VELORA_LOG(debug, "velora", "Connecting with AP <%s>", logSafe(address).c_str());
  if (address.empty()) {
    VELORA_LOG(error, "velora", "Failed to resolve AP address");
    return -1;
  }
  {
    // Reachable by close() from here on, while it is still being connected.
    MutexLock lock(connMutex);
    // Testing the flag and publishing the connection under one lock leaves no gap: close() either
    // ran before and is seen here, or runs later and finds this connection in conn.
    if (closeRequested) {
      VELORA_LOG(error, "velora", "Session closed: no connection attempt");
      return -1;
    }
    conn = plain;
    // An encrypted connection from an earlier login does not belong to the new plain one, and
    // authenticate() must not pick it up.
    shanConn.reset();
  }

  int result = -1;
  for (int attempt = 1; attempt <= kConnectAttempts; attempt++) {
    result = plain->connect(address);
    if (result >= 0) {
      VELORA_LOG(info, "velora", "Successfully connected to AP, proceeding with handshake");
      if (!connect(plain)) {
        VELORA_LOG(error, "velora", "Handshake with AP failed");
        return -1;
      }
      return result;
    }
    VELORA_LOG(error, "velora", "Connection attempt %d failed, retrying...", attempt);
    MutexLock lock(connMutex);
    // The end of the pause is fixed before the loop, so an early wake-up waits out the remainder
    // instead of starting over. close() sets the flag under this same mutex before it notifies, so
    // its signal cannot slip in between the test and the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(connectRetryPauseMs);
    while (!closeRequested && closedChanged.waitUntil(connMutex, until)) {
    }
    if (closeRequested) {
      VELORA_LOG(error, "velora", "Session closed: no further connection attempt");
      return -1;
    }
  }
  VELORA_LOG(error, "velora", "All connection attempts failed after %d retries", kConnectAttempts);
  return result;
}

bool Session::connect(std::shared_ptr<PlainConnection> connection) {
  connection->timeoutHandler = [this]() { return triggerTimeout(); };
  // The login that follows shares this deadline; authenticate() lifts it.
  connection->setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginDeadlineMs));
  bool closing;
  {
    MutexLock lock(connMutex);
    conn = connection;
    shanConn.reset();
    closing = closeRequested;
  }
  // close() may have run before conn was set above, and so have missed this connection.
  if (closing) connection->close();

  std::vector<uint8_t> hello = challenges->prepareClientHello();
  if (hello.empty()) return false;
  // The packet as sent is kept, not just hello, because solveApHello() takes both exchanged
  // packets.
  std::vector<uint8_t> helloPacket = connection->sendPrefixPacket({0x00, 0x04}, hello);
  if (helloPacket.empty()) return false;
  std::vector<uint8_t> answerPacket = connection->recvPacket();
  VELORA_LOG(info, "velora", "Received APHello response");
  if (answerPacket.size() < 4) return false;

  std::vector<uint8_t> reply = challenges->solveApHello(helloPacket, answerPacket);
  if (reply.empty() || connection->sendPrefixPacket({}, reply).empty()) return false;

  VELORA_LOG(debug, "velora", "Received shannon keys");
  auto encrypted = std::make_shared<ShannonConnection>();
  encrypted->wrapConnection(connection, challenges->shanSendKey, challenges->shanRecvKey);
  MutexLock lock(connMutex);
  // Published only after the reply has gone out: until then authenticate() finds no encrypted
  // connection and refuses the login.
  shanConn = encrypted;
  return true;
}

// Returns the reusable credentials from the answer. An empty result does not prove a refusal: it
// also stands for a failed send, or for an accepted login whose answer held none. authBlob is
// replaced even when the login is then refused, also by null.
std::vector<uint8_t> Session::authenticate(std::shared_ptr<LoginBlob> blob) {
  authBlob = blob;
  if (!blob) {
    VELORA_LOG(error, "velora", "Login refused: no credentials");
    return {};
  }
  std::shared_ptr<ShannonConnection> encrypted = currentShanConn();
  if (!encrypted) {
    VELORA_LOG(error, "velora", "Login refused: no encrypted connection to the access point");
    return {};
  }
  // One consistent copy: a hand-over arriving meanwhile cannot mix two users' credentials.
  const LoginBlob::Credentials credentials = blob->credentials();
  std::vector<uint8_t> packet =
      challenges->prepareAuthPacket(credentials.authData, credentials.authType, deviceId, credentials.username);
  if (packet.empty()) return {};
  if (!encrypted->sendPacket(kLoginRequest, packet)) {
    VELORA_LOG(error, "velora", "Login request could not be sent to the access point");
    return {};
  }

  Packet answer = encrypted->recvPacket();
  // From here on the connection carries the session: only the ping time-out applies.
  if (std::shared_ptr<PlainConnection> plain = currentConn()) plain->setDeadline({});
  switch (answer.command) {
    case kLoginAccepted: {
      VELORA_LOG(debug, "velora", "Authorization successful");
      // Starts zeroed, so that credentials which never arrived have size 0 and the copy below
      // comes out empty.
      APWelcome welcome = APWelcome_init_zero;
      if (!pbDecode(APWelcome_fields, &welcome, answer.data)) {
        // The access point accepted the login; a welcome that does not decode whole (a field
        // this side stores smaller, a field it left out) still carries the reusable
        // credentials when they came before the trouble. Only without them is the login lost.
        VELORA_LOG(error, "velora", "Login answer decoded in part only: going on with what it held");
      }
      // Copied out before pb_release() gives up the message. This vector hides the outer
      // credentials, which hold what was sent.
      std::vector<uint8_t> credentials(welcome.reusable_credentials.bytes,
                                       welcome.reusable_credentials.bytes + welcome.reusable_credentials.size);
      pb_release(APWelcome_fields, &welcome);
      if (credentials.empty()) VELORA_LOG(error, "velora", "Login answer holds no reusable credentials");
      return credentials;
    }
    case kLoginDeclined:
      VELORA_LOG(error, "velora", "Authorization declined");
      return {};
    default:
      VELORA_LOG(error, "velora", "Unknown auth fail code 0x%x", answer.command);
      return {};
  }
}

// Clears the handshake state only; the connections and closeRequested stay as they are.
void Session::reset() { challenges->resetState(); }

// Wakes a retry pause in connectWithRandomAp() and closes the current connection outside the lock.
// conn stays set until releaseConnections() or a new connection replaces it.
void Session::close() {
  std::shared_ptr<PlainConnection> current;
  {
    MutexLock lock(connMutex);
    closeRequested = true;
    current = conn;
  }
  closedChanged.notify_all();
  if (current) current->close();
}

}  // namespace velora
