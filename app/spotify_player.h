/* The connect task and the exported player functions. */
#ifndef VELORA_SPOTIFY_PLAYER_H
#define VELORA_SPOTIFY_PLAYER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Registers the standard-output logger (on every call) and, on the first call, starts the
 * connect task. The result carries no information. */
int spotify_player_init(void);
/* Tears the player down at shutdown, then stops the connect task (whatever it waits for),
 * waits until its thread has ended and frees it. */
void spotify_player_deinit(void);
/* -1 while the session lives (also while it waits for credentials). Once the connect task
 * has ended for good: the status the process exits with so that its supervisor starts a
 * fresh one, SPOTIFY_PLAYER_EXIT_CLOSED after a close request or
 * SPOTIFY_PLAYER_EXIT_FAILED after a failed connection or login. */
int spotify_player_exit_status(void);
#define SPOTIFY_PLAYER_EXIT_CLOSED 0
#define SPOTIFY_PLAYER_EXIT_FAILED 3

/* Player control for the process entry and the controller bridge. Each returns -1 (after an
 * error line) while the session has no playback facade yet. */
int spotify_player_toggle_play_pause(void);
/* pause nonzero: pause while playing; 0: play unless playing. A pause while paused or a play
 * while playing changes nothing. */
int spotify_player_set_paused(int pause);
int spotify_player_next(void);
int spotify_player_previous(void);
/* mode: 0 off, 1 all, 2 one. */
int spotify_player_set_repeat_mode(int mode);
/* mode: 0 off, 1 on. */
int spotify_player_set_shuffle_mode(int mode);
/* The shuffle mode (0 or 1). */
int spotify_player_get_shufflemode(void);
/* 1 while the device state says playing, else 0 (also without a facade, silently). */
int spotify_player_is_playing(void);
/* Copies the current track into g_spotify_c_data. */
void spotify_player_config(void);

#ifdef __cplusplus
}

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Context.h"
#include "FennHTTPServer.h"
#include "LoginBlob.h"
#include "Task.h"

// The name of an audio format as the current-track record shows it ("Unknown" for values
// outside the known formats).
const char* audioFormatText(int format);

/**
 * The HTTP endpoints through which controller apps on the LAN find the device and hand over
 * credentials, plus the mDNS advertisement that points them there:
 *   GET  /spotify_info  the information document of the login blob
 *   POST /spotify_info  credentials hand-over (form fields userName, blob, clientKey)
 *   GET  /close         asks the connect task to end its session
 */
class ZeroconfAuthenticator {
 public:
  static constexpr int DEFAULT_PORT = 7864;
  // Largest credentials POST body that is read; larger ones are refused unread.
  static constexpr long long MAX_POST_BODY = velora::FennHTTPServer::MAX_BODY_SIZE;

  // `serverPort` 0 lets the system choose a free port (tests); see listeningPort().
  explicit ZeroconfAuthenticator(int serverPort = DEFAULT_PORT, bool publishMdns = true);
  // Stops the server first: its worker threads use the blob and the callbacks until then.
  ~ZeroconfAuthenticator();
  ZeroconfAuthenticator(const ZeroconfAuthenticator&) = delete;
  ZeroconfAuthenticator& operator=(const ZeroconfAuthenticator&) = delete;

  // Starts the HTTP server with the three routes, then publishes the mDNS service. Returns
  // false (after an error line) when the port cannot be bound; nothing is published then.
  bool registerHandlers();
  // The port the server listens on, or -1 when it does not run.
  int listeningPort();

  // Splits a credentials POST body (URL-encoded form) into its fields and hands them to the
  // blob, which takes the credentials when the blob in them decodes.
  static void loadCredentialsForm(std::string body, velora::LoginBlob& blob);

  int serverPort;
  std::unique_ptr<velora::FennHTTPServer> server;
  std::shared_ptr<velora::LoginBlob> blob;
  std::function<void()> onAuthSuccess;
  std::function<void()> onClose;

 private:
  std::unique_ptr<velora::FennHTTPServer::HTTPResponse> handleCredentials(struct mg_connection* conn);
  bool publishMdns;
};

namespace velora {
class MercurySession;
class WrappedSemaphore;
}  // namespace velora

/**
 * The background thread that carries the session: zeroconf endpoints and mDNS advertisement,
 * wait for credentials, then the access-point session. It runs once; when it has ended,
 * exitStatus() tells how.
 */
class VeloraTask : public velora::Task {
 public:
  explicit VeloraTask(int zeroconfPort = ZeroconfAuthenticator::DEFAULT_PORT);
  // Stops the task and waits for its thread (see stop() and waitUntilEnded()).
  ~VeloraTask() override;

  // Starts the thread, once.
  void start();
  void runTask() override;
  // Ends the session as a close request does, and interrupts whatever the task waits for
  // (port retry, credentials, connection, login). Safe from any thread.
  void stop();
  // Returns once runTask has ended (at once when the thread never started).
  void waitUntilEnded();
  // -1 while the task runs or was never started; then SPOTIFY_PLAYER_EXIT_CLOSED or
  // SPOTIFY_PLAYER_EXIT_FAILED.
  int exitStatus();

 private:
  // After the login: Spirc handler, Mercury dispatcher, facade, then the volume loop until a
  // close request, and the cleanup of all of these.
  void runRemoteControl(const std::shared_ptr<velora::Context>& ctx, std::atomic<bool>& running);
  enum class State { NotStarted, Running, Ended };
  void runSession();
  // Waits up to ms or until stop(); true when stopping.
  bool pauseUnlessStopping(unsigned ms);
  bool stopping();

  int zeroconfPort;
  // Guards everything below; taken alone (stop() releases it before closing the session).
  velora::Mutex stateMutex;
  velora::CondVar stateChanged;
  State state GUARDED_BY(stateMutex) = State::NotStarted;
  // The body's thread: started by start(), joined by the first waitUntilEnded once it ended.
  std::thread body GUARDED_BY(stateMutex);
  bool stopRequested GUARDED_BY(stateMutex) = false;
  int endStatus GUARDED_BY(stateMutex) = -1;
  // What stop() must wake: the credentials semaphore and the session being connected.
  std::shared_ptr<velora::WrappedSemaphore> credentialsReady GUARDED_BY(stateMutex);
  std::shared_ptr<velora::MercurySession> activeSession GUARDED_BY(stateMutex);
};

#endif /* __cplusplus */

#endif
