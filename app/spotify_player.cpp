#include "spotify_player.h"

#include <civetweb.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "AudioDataPlayer.h"
#include "BufferedAudioSink.h"
#include "Context.h"
#include "MercurySession.h"
#include "Logger.h"
#include "MDNSService.h"
#include "Settings.h"
#include "SpircHandler.h"
#include "SpotifyApi.h"
#include "ffmpeg_player.h"
#include "spotify_data.h"
#include "WrappedSemaphore.h"
#include "heartbeat.h"
#include "service_notify.h"

namespace {
// Answer to every credentials POST; also the fallback when the JSON object cannot be built.
const char kCredentialsAnswer[] = "{\"status\":101,\"spotifyError\":0,\"statusString\":\"ERROR-OK\"}";
// At most this many name/value pairs are taken from a credentials form.
const unsigned kMaxFormFields = 256;
}  // namespace

// ---------------------------------------------------------------------------------------------
// Zeroconf endpoints

ZeroconfAuthenticator::ZeroconfAuthenticator(int serverPort, bool publishMdns)
    : serverPort(serverPort), publishMdns(publishMdns) {}

ZeroconfAuthenticator::~ZeroconfAuthenticator() { server.reset(); }

int ZeroconfAuthenticator::listeningPort() { return server ? server->getListeningPort() : -1; }

bool ZeroconfAuthenticator::registerHandlers() {
  server = std::make_unique<velora::FennHTTPServer>(serverPort);
  if (!server->isRunning()) {
    VELORA_LOG(error, "velora", "Zeroconf endpoints cannot be served on port %d", serverPort);
    server.reset();
    return false;
  }

  server->registerGet("/spotify_info", [this](struct mg_connection*) {
    return velora::FennHTTPServer::makeJsonResponse(blob->buildZeroconfInfo());
  });
  server->registerGet("/close", [this](struct mg_connection*) {
    if (onClose) onClose();
    return velora::FennHTTPServer::makeEmptyResponse();
  });
  server->registerPost("/spotify_info", [this](struct mg_connection* conn) { return handleCredentials(conn); });

  if (publishMdns) {
    std::map<std::string, std::string> txt = {{"VERSION", "1.0"}, {"CPath", "/spotify_info"}, {"Stack", "SP"}};
    // The returned object is dropped at once: that does not withdraw the advertisement.
    velora::MDNSService::registerService(blob->getDeviceName(), "_spotify-connect", "_tcp", "", listeningPort(),
                                         txt);
  }
  return true;
}

std::unique_ptr<velora::FennHTTPServer::HTTPResponse> ZeroconfAuthenticator::handleCredentials(
    struct mg_connection* conn) {
  cJSON* answer = cJSON_CreateObject();
  if (answer == nullptr) {
    VELORA_LOG(error, "velora", "Failed to create JSON object for zeroconf response");
    return velora::FennHTTPServer::makeJsonResponse(kCredentialsAnswer);
  }
  cJSON_AddNumberToObject(answer, "status", 101);
  cJSON_AddNumberToObject(answer, "spotifyError", 0);
  cJSON_AddStringToObject(answer, "statusString", "ERROR-OK");

  // The server has read the body whole (and refused an oversized or late one) before this runs.
  const std::string* received = velora::FennHTTPServer::requestBody(conn);
  if (received != nullptr && !received->empty()) {
    VELORA_LOG(info, "velora", "Received zeroauth POST data");
    loadCredentialsForm(*received, *blob);
    if (onAuthSuccess) onAuthSuccess();
  }

  std::string text = kCredentialsAnswer;
  char* printed = cJSON_PrintUnformatted(answer);
  if (printed != nullptr) {
    text = printed;
    cJSON_free(printed);
    VELORA_LOG(info, "velora", "%s\n", text.c_str());
  } else {
    VELORA_LOG(error, "velora", "Failed to print zeroconf response JSON");
  }
  cJSON_Delete(answer);
  return velora::FennHTTPServer::makeJsonResponse(text, 200);
}

void ZeroconfAuthenticator::loadCredentialsForm(std::string body, velora::LoginBlob& blob) {
  // civetweb splits in place and URL-decodes names and values; a pair without "=" has no value.
  std::vector<struct mg_header> fields(kMaxFormFields);
  int count = mg_split_form_urlencoded(&body[0], fields.data(), kMaxFormFields);
  std::map<std::string, std::string> query;
  for (int i = 0; i < count; ++i) {
    query[fields[i].name != nullptr ? fields[i].name : ""] = fields[i].value != nullptr ? fields[i].value : "";
  }
  blob.loadZeroconfQuery(query);
}

// ---------------------------------------------------------------------------------------------
// The running session's facade and audio data player

namespace {
// The running session's playback facade and audio data player, or null. Set by the connect
// task, cleared by its cleanup or by spotify_player_deinit, read by the main thread and the
// controller bridge thread. Always accessed with std::atomic_load/atomic_store/
// atomic_exchange: a caller works on its own reference, so a teardown on another thread
// never frees a facade that a control call is still using.
std::shared_ptr<velora::SpotifyApi> ptrLocalSpotifyApi;
std::shared_ptr<AudioDataPlayer> ptrLocalPlayer;
// The session's Spirc handler, which the audio data player holds too; same access rules.
std::shared_ptr<velora::SpircHandler> sessionHandler;

// The facade to forward a control call to, or null (after an error line) when there is none.
std::shared_ptr<velora::SpotifyApi> facadeOrLog() {
  std::shared_ptr<velora::SpotifyApi> api = std::atomic_load(&ptrLocalSpotifyApi);
  if (!api) VELORA_LOG(error, "velora", "SpotifyApi not initialized, call spotify_player_init() first");
  return api;
}

// Takes the session's handler, audio data player and facade out of the process-wide pointers
// and ends them: the handler's queue, track player, sender and the session's dispatcher stop,
// then the audio data player's thread; then both are released. Whoever comes first (connect
// task cleanup or spotify_player_deinit) does the work; the other finds nothing.
void teardownPlayer() {
  std::shared_ptr<velora::SpircHandler> handler = std::atomic_exchange(&sessionHandler, {});
  std::shared_ptr<AudioDataPlayer> player = std::atomic_exchange(&ptrLocalPlayer, {});
  if (handler) handler->disconnect();
  if (player) player->disconnect();
  player.reset();
  std::atomic_exchange(&ptrLocalSpotifyApi, {});
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Connect task

namespace {
// Pause between two looks at the context's volume.
const unsigned kVolumePollMs = 500;
// User names (up to 255 bytes) are logged whole.
const size_t kUserNameLogMax = 255;
// The volume a session starts with, on the remote-control scale 0..65535 (about 30 %).
const int kStartVolume = 20000;
// Pause between attempts to bind the zeroconf port when it is taken.
const unsigned kServerRetrySeconds = 10;
}  // namespace

VeloraTask::VeloraTask(int zeroconfPort) : Task("velora", 0x80000, 0, 0, true), zeroconfPort(zeroconfPort) {}

VeloraTask::~VeloraTask() {
  stop();
  waitUntilEnded();
}

void VeloraTask::start() {
  velora::MutexLock lock(stateMutex);
  if (state != State::NotStarted) return;
  try {
    body = std::thread([this] { Task::taskEntryFunc(this); });
  } catch (const std::system_error&) {
    // The thread could not be created: the task never runs.
    VELORA_LOG(error, "velora", "Failed to start the connect task");
    return;
  }
  state = State::Running;
}

void VeloraTask::stop() {
  std::shared_ptr<velora::WrappedSemaphore> semaphore;
  std::shared_ptr<velora::MercurySession> session;
  {
    velora::MutexLock lock(stateMutex);
    stopRequested = true;
    semaphore = credentialsReady;
    session = activeSession;
  }
  stateChanged.notify_all();
  if (semaphore) semaphore->give();
  if (session) session->close();
}

void VeloraTask::waitUntilEnded() {
  std::thread ended;
  {
    velora::MutexLock lock(stateMutex);
    while (state == State::Running) stateChanged.wait(stateMutex);
    ended = std::move(body);
  }
  // Joined by the first waiter, with the lock released (the body's last step took it).
  if (ended.joinable()) {
    if (ended.get_id() == std::this_thread::get_id()) {
      ended.detach();
    } else {
      ended.join();
    }
  }
}

int VeloraTask::exitStatus() {
  velora::MutexLock lock(stateMutex);
  return state == State::Ended ? endStatus : -1;
}

bool VeloraTask::stopping() {
  velora::MutexLock lock(stateMutex);
  return stopRequested;
}

bool VeloraTask::pauseUnlessStopping(unsigned ms) {
  bool stop;
  {
    velora::MutexLock lock(stateMutex);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stopRequested && stateChanged.waitUntil(stateMutex, until)) {
    }
    stop = stopRequested;
  }
  velora_heartbeat();
  return stop;
}

void VeloraTask::runTask() {
  {
    velora::HeartbeatScope heartbeat(VELORA_THREAD_CONNECT);
    runSession();
  }
  // The body's last step; waitUntilEnded joins the thread after it.
  velora::MutexLock lock(stateMutex);
  state = State::Ended;
  stateChanged.notify_all();
}

void VeloraTask::runSession() {
  // Cleared by the close request on an HTTP worker (release), read by this task (acquire).
  std::atomic<bool> running{true};
  auto semaphore = std::make_shared<velora::WrappedSemaphore>(0);
  {
    velora::MutexLock lock(stateMutex);
    endStatus = SPOTIFY_PLAYER_EXIT_CLOSED;  // a stop ends the session like a close request
    // A stop that came before this point (a SIGTERM just after start-up) found no semaphore
    // to give: the wait for credentials below would never end.
    if (stopRequested) return;
    credentialsReady = semaphore;
  }
  auto zeroconf = std::make_unique<ZeroconfAuthenticator>(zeroconfPort);
  zeroconf->onClose = [&running]() {
    running.store(false, std::memory_order_release);
    VELORA_LOG(info, "velora", "Zeroconf server closed");
  };

  auto blob = std::make_shared<velora::LoginBlob>(velora::setting("device_name"));
  zeroconf->blob = blob;
  zeroconf->onAuthSuccess = [semaphore]() { semaphore->give(); };

  // Leaves the session: releases the endpoint set (stops its HTTP server), the blob and what
  // stop() could reach, and records how the session ended.
  auto finish = [&](int status) {
    blob.reset();
    zeroconf.reset();
    velora::MutexLock lock(stateMutex);
    credentialsReady.reset();
    activeSession.reset();
    if (!stopRequested) endStatus = status;
  };

  // A taken port (another instance still shutting down, say) is retried: without the
  // endpoints no app can ever hand over credentials.
  while (!zeroconf->registerHandlers()) {
    VELORA_LOG(error, "velora", "Retrying the zeroconf endpoints in %u s", kServerRetrySeconds);
    if (pauseUnlessStopping(kServerRetrySeconds * 1000)) return finish(SPOTIFY_PLAYER_EXIT_CLOSED);
  }
  // The endpoint answers and the advertisement is asked for: the service is up.
  velora::service::notifyReady();

  // Every credentials POST gives the semaphore, whether or not its blob could be decoded.
  // Only a hand-over that produced credentials moves on: a garbled one would otherwise end
  // the one session this process has in a failed login.
  for (;;) {
    semaphore->wait();
    if (stopping()) return finish(SPOTIFY_PLAYER_EXIT_CLOSED);
    if (blob->hasCredentials()) break;
    VELORA_LOG(error, "velora", "No usable credentials in the hand-over, waiting for the next one");
  }
  // Read before the log call: its arguments are evaluated under the logger's lock, the innermost.
  const std::string user = velora::logSafe(blob->getUserName(), kUserNameLogMax);
  VELORA_LOG(info, "velora", "Credentials received for user %s", user.c_str());

  // The shared context: identity and credentials from the blob, time provider, session.
  std::shared_ptr<velora::Context> ctx = velora::Context::createFromBlob(blob);
  {
    velora::MutexLock lock(stateMutex);
    activeSession = ctx->session;
    // A stop that came before this point could not reach the session yet.
    if (stopRequested) ctx->session->close();
  }

  if (ctx->session->connectWithRandomAp() < 0) {
    VELORA_LOG(error, "velora", "Failed to connect to AP, pls check your network and reboot");
    ctx.reset();
    return finish(SPOTIFY_PLAYER_EXIT_FAILED);
  }
  // The reusable credentials of the login replace the handed-over ones.
  ctx->authData = ctx->session->authenticate(blob);
  if (ctx->authData.empty()) {
    VELORA_LOG(error, "velora", "Failed to authenticate, cleaning up resources...");
    ctx.reset();
    return finish(SPOTIFY_PLAYER_EXIT_FAILED);
  }
  VELORA_LOG(info, "velora", "Logged in to the access point as %s", velora::logSafe(ctx->username, kUserNameLogMax).c_str());
  {
    // From here on a stop ends the volume loop; the teardown stops the dispatcher.
    velora::MutexLock lock(stateMutex);
    activeSession.reset();
  }
  runRemoteControl(ctx, running);
  // Release the context (closes the access-point connection).
  ctx.reset();
  finish(SPOTIFY_PLAYER_EXIT_CLOSED);
}

void VeloraTask::runRemoteControl(const std::shared_ptr<velora::Context>& ctx, std::atomic<bool>& running) {
  // The session's start volume goes into the context before the handler builds the device
  // state from it, and to the decoder at once: the volume the device announces in its first
  // frame is the level it plays at.
  ctx->volume = kStartVolume;
  ffmpeg_set_volume(kStartVolume);
  int lastVolume = kStartVolume;

  // The handler creates the device state, the track queue (its thread starts now) and the
  // track player, and subscribes to the remote channel once the session says it is connected.
  auto handler = std::make_shared<velora::SpircHandler>(ctx);
  std::atomic_store(&sessionHandler, handler);
  ctx->session->startTask();

  if (!std::atomic_load(&ptrLocalSpotifyApi)) {
    auto api = std::make_shared<velora::SpotifyApi>();
    api->setSpircHandler(handler);
    std::atomic_store(&ptrLocalSpotifyApi, api);
    VELORA_LOG(info, "velora", "SpotifyApi initialized");
  }
  // The sink only has to be the buffered one (the decoder writes to the sound device itself);
  // the player takes it over and starts its thread.
  std::atomic_store(&ptrLocalPlayer,
                    std::make_shared<AudioDataPlayer>(std::make_unique<BufferedAudioSink>(1048576), handler));

  while (running.load(std::memory_order_acquire)) {
    int volume = ctx->volume.load();
    if (volume != lastVolume) {
      VELORA_LOG(info, "velora", "volume: %d -> %d", lastVolume, volume);
      lastVolume = volume;
      ffmpeg_set_volume(volume);
    }
    if (pauseUnlessStopping(kVolumePollMs)) break;
  }

  VELORA_LOG(info, "velora", "Session loop exited, starting cleanup...");
  teardownPlayer();
}

// ---------------------------------------------------------------------------------------------
// Exported functions

namespace {
// The one connect task of the process; created by the first spotify_player_init, freed by
// spotify_player_deinit once its thread has ended. Guarded by taskMutex, which is taken
// alone and never held while the task is stopped or waited for.
std::mutex taskMutex;
std::unique_ptr<VeloraTask> task;
bool taskCreated = false;
}  // namespace
const char* audioFormatText(int format) {
  static const char* const kNames[] = {"OGG_VORBIS_96", "OGG_VORBIS_160", "OGG_VORBIS_320", "MP3_256", "MP3_320",
                                       "MP3_160",       "MP3_96",         "MP3_160_ENC",    "AAC_24",  "AAC_48"};
  if (format < 0 || format >= static_cast<int>(sizeof(kNames) / sizeof(kNames[0]))) return "Unknown";
  return kNames[format];
}

extern "C" int spotify_player_init(void) {
  // One standard-output logger for the process, however often this is called: a second one
  // would print every log line twice.
  static const bool loggerRegistered = [] {
    velora::setDefaultLogger(true, true, false);
    return true;
  }();
  (void)loggerRegistered;
  std::lock_guard<std::mutex> lock(taskMutex);
  if (!taskCreated) {
    taskCreated = true;
    task = std::make_unique<VeloraTask>();
    task->start();
  }
  return 0;
}

extern "C" void spotify_player_deinit(void) {
  std::unique_ptr<VeloraTask> ending;
  {
    std::lock_guard<std::mutex> lock(taskMutex);
    ending = std::move(task);
  }
  if (ending) {
    ending->stop();
    ending->waitUntilEnded();
    ending.reset();
  }
  // The session's player is normally torn down by the task's own cleanup; this catches a
  // player left behind.
  teardownPlayer();
  VELORA_LOG(info, "velora", "Spotify player deinitialized");
}

extern "C" int spotify_player_exit_status(void) {
  std::lock_guard<std::mutex> lock(taskMutex);
  return task ? task->exitStatus() : -1;
}

extern "C" int spotify_player_toggle_play_pause(void) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  // The facade logs its own failures; callers only learn whether there is a session.
  (void)api->togglePlayPause();
  return 0;
}

extern "C" int spotify_player_set_paused(int pause) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  (void)api->setPaused(pause != 0);
  return 0;
}

extern "C" int spotify_player_next(void) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  (void)api->playNext();
  return 0;
}

extern "C" int spotify_player_previous(void) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  (void)api->playPrevious();
  return 0;
}

extern "C" int spotify_player_set_repeat_mode(int mode) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  (void)api->setRepeatMode(static_cast<velora::SpotifyApi::RepeatMode>(mode));
  return 0;
}

extern "C" int spotify_player_set_shuffle_mode(int mode) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  (void)api->setShuffleMode(static_cast<velora::SpotifyApi::ShuffleMode>(mode));
  return 0;
}

extern "C" int spotify_player_get_shufflemode(void) {
  std::shared_ptr<velora::SpotifyApi> api = facadeOrLog();
  if (api == nullptr) return -1;
  int mode = static_cast<int>(api->getShuffleMode());
  VELORA_LOG(debug, "velora", "Current ShuffleMode mode: %d (0=OFF, 1=ONE)", mode);
  return mode;
}

extern "C" int spotify_player_is_playing(void) {
  std::shared_ptr<velora::SpotifyApi> api = std::atomic_load(&ptrLocalSpotifyApi);
  return api != nullptr && api->isPlaying() ? 1 : 0;
}

extern "C" void spotify_player_config(void) {
  std::shared_ptr<velora::SpotifyApi> api = std::atomic_load(&ptrLocalSpotifyApi);
  if (!std::atomic_load(&ptrLocalPlayer) || !api) {
    VELORA_LOG(error, "velora", "Player or SpotifyApi not initialized yet!");
    return;
  }
  velora::CurrentTrackInfo info;
  if (api->getCurrentTrackInfo(info) != 0) {
    VELORA_LOG(error, "velora", "Failed to get current track info");
    return;
  }
  spotify_c_data_set_current_track(&g_spotify_c_data, info.name.c_str(), info.artist.c_str(), info.album.c_str(),
                                   info.duration, info.imageUrl.c_str(), info.sampleRate, info.channels,
                                   info.playStatus, audioFormatText(static_cast<int>(info.audioFormat)));
}
