#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AuthChallenges.h"
#include "LoginBlob.h"
#include "PlainConnection.h"
#include "ShannonConnection.h"
#include "ThreadAnnotations.h"

namespace velora {

/**
 * Turns an access-point address into a logged-in, encrypted connection: resolve, connect,
 * Diffie-Hellman handshake, switch to the Shannon connection, log in with the credentials
 * of a LoginBlob. The Mercury session derives from it and repeats this on reconnection.
 */
class Session {
 public:
  // Login packet commands.
  static constexpr uint8_t kLoginRequest = 0xAB;
  static constexpr uint8_t kLoginAccepted = 0xAC;
  static constexpr uint8_t kLoginDeclined = 0xAD;
  // TCP attempts per connectWithRandomAp, and the pause after each failed one.
  static constexpr int kConnectAttempts = 3;
  // The handshake and the login that follows must be complete within this time of the
  // handshake's start, however the access point trickles its bytes.
  static constexpr int kLoginDeadlineMs = 10000;

  Session();
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Resolves the access point, connects (3 attempts, 1 s apart) and runs the handshake.
  // >= 0 when connected and the handshake ran; negative when nothing connected or the
  // handshake failed (the access point's answer was missing or too short).
  [[nodiscard]] int connectWithRandomAp() EXCLUDES(connMutex);

  // Takes a connected plain connection and runs the handshake on it. False when the hello
  // could not be sent or the answer was missing or too short; no encrypted connection then.
  [[nodiscard]] bool connect(std::shared_ptr<PlainConnection> connection) EXCLUDES(connMutex);

  // Logs in with the blob's credentials (the blob is kept for reconnection). The reusable
  // credentials from the welcome answer, or an empty vector when the login failed.
  [[nodiscard]] std::vector<uint8_t> authenticate(std::shared_ptr<LoginBlob> blob);

  void reset();
  // Closes the plain connection, also one that connectWithRandomAp is still opening, and
  // ends its pause between attempts. Safe from another thread (a blocked connect, read or
  // write then fails). The session stays closed: later connection attempts fail at once.
  void close() EXCLUDES(connMutex);

  // Asked by the plain connection when a socket time-out expires: true gives the connection up.
  virtual bool triggerTimeout() = 0;

  // Pause after a failed TCP attempt, in milliseconds (1000). Tests shorten it.
  void setConnectRetryPauseMs(uint32_t ms) { connectRetryPauseMs = ms; }
  // Time for each TCP connection to be established (PlainConnection::kConnectTimeoutMs).
  void setConnectTimeoutMs(int ms) { connectTimeoutMs = ms; }

 protected:
  // The current encrypted / plain connection; empty while none. Safe from any thread.
  std::shared_ptr<ShannonConnection> currentShanConn() EXCLUDES(connMutex);
  std::shared_ptr<PlainConnection> currentConn() EXCLUDES(connMutex);
  // Drops both connections (they go when their last user lets go).
  void releaseConnections() EXCLUDES(connMutex);
  // Takes a connection whose handshake was made elsewhere (the fuzz target's session).
  void useConnections(std::shared_ptr<PlainConnection> plain, std::shared_ptr<ShannonConnection> encrypted)
      EXCLUDES(connMutex);

  // The session thread's (connection, login, reconnection); not shared.
  std::unique_ptr<AuthChallenges> challenges;
  std::shared_ptr<LoginBlob> authBlob;
  std::string deviceId;

 private:
  // Guards conn, shanConn and closeRequested; the session thread replaces the connections
  // while other threads send requests. Held only to copy or swap the pointers and the flag:
  // never across I/O, never together with the Mercury session's callbacksMutex or a
  // connection's own locks.
  Mutex connMutex;
  std::shared_ptr<PlainConnection> conn GUARDED_BY(connMutex);
  std::shared_ptr<ShannonConnection> shanConn GUARDED_BY(connMutex);
  // Signalled by close(); ends the pause between connection attempts.
  CondVar closedChanged;
  bool closeRequested GUARDED_BY(connMutex) = false;
  uint32_t connectRetryPauseMs = 1000;
  int connectTimeoutMs = PlainConnection::kConnectTimeoutMs;
};

}  // namespace velora
