#include "QueuedTrack.h"

#include <cjson/cJSON.h>

#include <cstdio>

#include "HTTPClient.h"
#include "Logger.h"
#include "NanoPBHelper.h"
#include "Settings.h"
#include "TrackDataUtils.h"
#include "Utils.h"

namespace velora {

namespace {

struct JsonDeleter {
  void operator()(cJSON* json) const { cJSON_Delete(json); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

}  // namespace

QueuedTrack::QueuedTrack(const TrackReference& ref, std::shared_ptr<Context> ctx, uint32_t requestedPosition,
                         size_t listIndex)
    : loadedSemaphore(std::make_shared<WrappedSemaphore>(0)),
      ref(ref),
      ctx(std::move(ctx)),
      listIndex(listIndex),
      requestedPosition(requestedPosition) {
  stateTimestamp = now();
}

QueuedTrack::~QueuedTrack() {
  state = State::FAILED;
  loadedSemaphore->give();
}

uint64_t QueuedTrack::now() const {
  int64_t t = ctx && ctx->timeProvider ? ctx->timeProvider->getSyncedTimestamp() : 0;
  return t > 0 ? static_cast<uint64_t>(t) : 0;
}

void QueuedTrack::setState(State s) {
  MutexLock lock(mutex);
  setStateLocked(s);
}

uint8_t QueuedTrack::getRetries() {
  MutexLock lock(mutex);
  return retries;
}

uint8_t QueuedTrack::getCdnUrlFailedCnt() {
  MutexLock lock(mutex);
  return cdnUrlFailedCnt;
}

TrackInfo QueuedTrack::getTrackInfo() {
  MutexLock lock(mutex);
  return trackInfo;
}

std::string QueuedTrack::getIdentifier() {
  MutexLock lock(mutex);
  return identifier;
}

std::vector<uint8_t> QueuedTrack::getTrackId() {
  MutexLock lock(mutex);
  return trackId;
}

std::vector<uint8_t> QueuedTrack::getFileId() {
  MutexLock lock(mutex);
  return fileId;
}

std::vector<uint8_t> QueuedTrack::getAudioKey() {
  MutexLock lock(mutex);
  return audioKey;
}

std::string QueuedTrack::getCdnUrl() {
  MutexLock lock(mutex);
  return cdnUrl;
}

uint32_t QueuedTrack::getRequestedPosition() {
  MutexLock lock(mutex);
  return requestedPosition;
}

void QueuedTrack::setRequestedPosition(uint32_t ms) {
  MutexLock lock(mutex);
  requestedPosition = ms;
}

uint32_t QueuedTrack::takeRequestedPosition() {
  MutexLock lock(mutex);
  const uint32_t ms = requestedPosition;
  requestedPosition = 0;
  return ms;
}

void QueuedTrack::setStateLocked(State s) {
  State old = state.load();
  if (old == s) return;
  stateTimestamp = now();
  state = s;
  // Logged after the change, so that whoever reads the line finds the new state.
  VELORA_LOG(debug, "velora", "Track %s state changed: %d -> %d", identifier.c_str(), static_cast<int>(old),
             static_cast<int>(s));
}

bool QueuedTrack::checkStateTimeout(uint64_t nowMs) {
  MutexLock lock(mutex);
  State current = state.load();
  if (current != State::METADATA_PENDING && current != State::KEY_PENDING) return false;
  uint64_t since = stateTimestamp.load();
  uint64_t elapsed = nowMs > since ? nowMs - since : 0;
  if (elapsed <= STATE_TIMEOUT_MS) return false;
  retries++;
  loading = false;
  if (retries < MAX_RETRIES) {
    VELORA_LOG(error, "velora", "Track %s timeout in state %d after %llu ms (retry %d/%d), resetting to QUEUED",
               identifier.c_str(), static_cast<int>(current), static_cast<unsigned long long>(elapsed), retries,
               MAX_RETRIES);
    setStateLocked(State::QUEUED);
  } else {
    VELORA_LOG(error, "velora", "Track %s exceeded max retry count (%d) after timeout in state %d, setting to FAILED",
               identifier.c_str(), retries, static_cast<int>(current));
    setStateLocked(State::FAILED);
    loadedSemaphore->give();
  }
  return true;
}

void QueuedTrack::stepLoadMetadata(std::shared_ptr<WrappedSemaphore> processSemaphore) {
  const std::string id = getIdentifier();
  if (loading) {
    VELORA_LOG(debug, "velora", "Track %s already loading metadata, skipping", id.c_str());
    return;
  }
  VELORA_LOG(debug, "velora", "Track %s is in loading, state: %d", id.c_str(), static_cast<int>(state.load()));
  loading = true;
  const char* kind = ref.type == TrackReference::EPISODE ? "episode" : "track";
  std::string uri = std::string("hm://metadata/3/") + kind + "/" + bytesToHexString(ref.gid);

  // The state changes before the request goes out: an answer may arrive before
  // executeSubscription returns, and must find the track waiting for it.
  MercurySession::ResponseCallback answer = beginMetadataRequest(std::move(processSemaphore));
  uint64_t seq = MercurySession::kRequestFailed;
  if (ctx && ctx->session) {
    seq = ctx->session->executeSubscription(MercurySession::RequestType::GET, uri, std::move(answer));
  }
  if (seq == MercurySession::kRequestFailed) {
    VELORA_LOG(error, "velora", "Failed to initiate metadata request for track %s, resetting loading flag", id.c_str());
    MutexLock lock(mutex);
    loading = false;
    if (state.load() == State::METADATA_PENDING) setStateLocked(State::QUEUED);
  }
}

MercurySession::ResponseCallback QueuedTrack::beginMetadataRequest(std::shared_ptr<WrappedSemaphore> processSemaphore) {
  MutexLock lock(mutex);
  const uint32_t number = ++requestNumber;
  setStateLocked(State::METADATA_PENDING);
  std::weak_ptr<QueuedTrack> weak = weak_from_this();
  return [weak, number, processSemaphore](MercurySession::Response& response) {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mutex);
    if (!self->takesAnswer(number, State::METADATA_PENDING, "metadata")) return;
    self->handleMetadataAnswer(response, *processSemaphore);
  };
}

MercurySession::AudioKeyCallback QueuedTrack::beginKeyRequest(std::shared_ptr<WrappedSemaphore> processSemaphore) {
  MutexLock lock(mutex);
  const uint32_t number = ++requestNumber;
  setStateLocked(State::KEY_PENDING);
  std::weak_ptr<QueuedTrack> weak = weak_from_this();
  return [weak, number, processSemaphore](bool success, const std::vector<uint8_t>& payload) {
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mutex);
    if (!self->takesAnswer(number, State::KEY_PENDING, "audio key")) return;
    self->handleKeyAnswer(success, payload);
    processSemaphore->give();
  };
}

bool QueuedTrack::takesAnswer(uint32_t number, State waiting, const char* what) {
  const State current = state.load();
  if (number == requestNumber && current == waiting) return true;
  // A late answer (its request timed out, the track asked again or moved on) or a second one:
  // the track keeps what it has, and the request it waits for keeps its loading mark.
  VELORA_LOG(info, "velora", "Track %s: %s answer to request %u dropped (waiting for request %u, state %d)",
             identifier.c_str(), what, number, requestNumber, static_cast<int>(current));
  return false;
}

void QueuedTrack::handleMetadataAnswer(MercurySession::Response& response, WrappedSemaphore& processSemaphore) {
  loading = false;
  if (response.fail) {
    retries++;
    if (retries < MAX_RETRIES) {
      VELORA_LOG(error, "velora", "Metadata request failed (retry %d/%d), resetting to QUEUED", retries, MAX_RETRIES);
      setStateLocked(State::QUEUED);
    } else {
      VELORA_LOG(error, "velora", "Track %s exceeded max retry count (%d) after request failure, setting to FAILED",
                 identifier.c_str(), retries);
      setStateLocked(State::FAILED);
    }
    loadedSemaphore->give();
    return;
  }
  if (response.parts.empty()) {
    VELORA_LOG(error, "velora", "Invalid metadata, State::FAILED");
    setStateLocked(State::FAILED);
    processSemaphore.give();
    loadedSemaphore->give();
    return;
  }
  // Decoded into records of this answer alone, released when it has been taken.
  Track pbTrack = Track_init_zero;
  Episode pbEpisode = Episode_init_zero;
  const bool decoded = ref.type == TrackReference::EPISODE ? pbDecode(Episode_fields, &pbEpisode, response.parts[0])
                                                            : pbDecode(Track_fields, &pbTrack, response.parts[0]);
  if (!decoded) {
    VELORA_LOG(error, "velora", "Failed to parse metadata, State::QUEUED");
    setStateLocked(State::QUEUED);
  } else {
    parseMetadataLocked(&pbTrack, &pbEpisode);
  }
  pb_release(Track_fields, &pbTrack);
  pb_release(Episode_fields, &pbEpisode);
  processSemaphore.give();
}

void QueuedTrack::stepParseMetadata(Track* pbTrack, Episode* pbEpisode) {
  MutexLock lock(mutex);
  parseMetadataLocked(pbTrack, pbEpisode);
}

void QueuedTrack::parseMetadataLocked(Track* pbTrack, Episode* pbEpisode) {
  const std::string country = ctx ? ctx->getCountryCode() : std::string();
  const uint32_t preferred = ctx ? static_cast<uint32_t>(ctx->audioFormat) : 1;
  const AudioFile* files = nullptr;
  int fileCount = 0;
  bool chosen = false;

  if (ref.type == TrackReference::EPISODE) {
    VELORA_LOG(info, "velora", "Episode name: %s", logSafe(pbEpisode->name ? pbEpisode->name : "").c_str());
    VELORA_LOG(info, "velora", "Episode duration: %d", pbEpisode->duration);
    VELORA_LOG(debug, "velora", "episodeInfo.restriction.size() = %d", pbEpisode->restriction_count);
    if (!TrackDataUtils::doRestrictionsApply(pbEpisode->restriction, pbEpisode->restriction_count, country.c_str())) {
      trackId = pbArrayToVector(pbEpisode->gid);
      trackInfo.loadPbEpisode(pbEpisode, trackId);
      files = pbEpisode->audio;
      fileCount = pbEpisode->audio_count;
      chosen = true;
    }
  } else {
    VELORA_LOG(info, "velora", "Track name: %s", logSafe(pbTrack->name ? pbTrack->name : "").c_str());
    VELORA_LOG(info, "velora", "Track duration: %d", pbTrack->duration);
    VELORA_LOG(debug, "velora", "trackInfo.restriction.size() = %d", pbTrack->restriction_count);
    const Track* version = TrackDataUtils::choosePlayableTrack(pbTrack, country.c_str());
    if (version == nullptr) {
      if (!trackId.empty()) trackInfo.loadPbTrack(pbTrack, trackId);
    } else {
      trackId = pbArrayToVector(version->gid);
      if (!trackId.empty()) trackInfo.loadPbTrack(pbTrack, trackId);
      files = version->file;
      fileCount = version->file_count;
      chosen = true;
    }
  }

  if (chosen) {
    for (int i = 0; i < fileCount; i++) {
      VELORA_LOG(debug, "velora", "File format: %d", static_cast<int>(files[i].format));
      if (files[i].format == preferred) break;
    }
    const AudioFile* file = TrackDataUtils::chooseFile(files, fileCount, preferred);
    if (file != nullptr) fileId = pbArrayToVector(file->file_id);
  }

  if (!fileId.empty()) {
    identifier = bytesToHexString(fileId);
    setStateLocked(State::KEY_NEEDED);
  } else {
    VELORA_LOG(error, "velora", "File not available for playback");
    setStateLocked(State::FAILED);
    loadedSemaphore->give();
  }
}

void QueuedTrack::stepLoadAudioFile(std::shared_ptr<WrappedSemaphore> processSemaphore) {
  if (loading) {
    // Copied first: a log call's arguments are evaluated under the logger's lock, the innermost.
    const std::string id = getIdentifier();
    VELORA_LOG(debug, "velora", "Track %s already loading metadata, skipping", id.c_str());
    return;
  }
  loading = true;
  // As for the metadata: the answer may come before requestAudioKey returns. The ids are
  // copied first: the session is never called under the track's mutex.
  const std::vector<uint8_t> track = getTrackId();
  const std::vector<uint8_t> file = getFileId();
  MercurySession::AudioKeyCallback answer = beginKeyRequest(std::move(processSemaphore));
  uint32_t seq = MercurySession::kAudioKeyRequestFailed;
  if (ctx && ctx->session) seq = ctx->session->requestAudioKey(track, file, std::move(answer));
  if (seq == MercurySession::kAudioKeyRequestFailed) {
    VELORA_LOG(error, "velora", "Failed to stepLoadAudioFile");
    MutexLock lock(mutex);
    loading = false;
    if (state.load() == State::KEY_PENDING) setStateLocked(State::KEY_NEEDED);
  }
}

void QueuedTrack::handleKeyAnswer(bool success, const std::vector<uint8_t>& payload) {
  loading = false;
  // The payload is the 4-byte sequence number followed by the 16-byte key; anything shorter
  // carries no usable key.
  if (success && payload.size() >= 20) {
    VELORA_LOG(info, "velora", "Got audio key");
    audioKey.assign(payload.begin() + 4, payload.begin() + 20);
    setStateLocked(State::URL_NEEDED);
  } else {
    if (success) VELORA_LOG(error, "velora", "Audio key answer of %d bytes holds no key", static_cast<int>(payload.size()));
    VELORA_LOG(error, "velora", "Failed to get audio key");
    loadedSemaphore->give();
  }
}

bool QueuedTrack::parseCdnUrl(const std::string& body, std::string* url, std::string* error) {
  JsonPtr root(cJSON_ParseWithLength(body.data(), body.size()));
  if (!root) {
    *error = "Failed to parse CDN URL JSON response";
    return false;
  }
  const cJSON* urls = cJSON_IsObject(root.get()) ? cJSON_GetObjectItemCaseSensitive(root.get(), "cdnurl") : nullptr;
  if (!cJSON_IsArray(urls) || cJSON_GetArraySize(urls) < 1) {
    *error = "CDN URL array is null or empty";
    return false;
  }
  const cJSON* first = cJSON_GetArrayItem(urls, 0);
  if (!cJSON_IsString(first) || first->valuestring == nullptr || first->valuestring[0] == '\0') {
    *error = "CDN URL array item is null or invalid";
    return false;
  }
  *url = first->valuestring;
  return true;
}

void QueuedTrack::stepLoadCDNUrl(const std::string& accessKey) {
  if (accessKey.empty()) return;
  VELORA_LOG(info, "velora", "Received access key, fetching CDN URL...");
  // The exchange runs without the track's mutex; what it brings is stored under it.
  const std::string url = setting("web_api_url") + "/v1/storage-resolve/files/audio/interactive/" +
                          bytesToHexString(getFileId()) + "?alt=json&product=9";
  std::unique_ptr<HTTPClient::Response> response;
  try {
    response = HTTPClient::get(url, {{"Authorization", "Bearer " + accessKey}});
  } catch (const std::invalid_argument&) {
    VELORA_LOG(error, "velora", "Invalid storage-resolve URL");
  }
  MutexLock lock(mutex);
  if (response) {
    std::string found;
    std::string error;
    if (parseCdnUrl(response->body(), &found, &error)) {
      cdnUrl = found;
      // The URL's query is a signature: it stays out of the log.
      VELORA_LOG(info, "velora", "Received CDN URL, %s", logSafe(found.substr(0, found.find('?'))).c_str());
      cdnUrlFailedCnt = 0;
      setStateLocked(State::READY);
      loadedSemaphore->give();
      return;
    }
    VELORA_LOG(error, "velora", "%s (status %d)", error.c_str(), response->statusCode());
    VELORA_LOG(error, "velora", "CDN URL parse failed, setting state to FAILED");
    cdnUrlFailedCnt++;
  } else {
    VELORA_LOG(error, "velora", "CDN URL fetch failed, state: %d, cdnUrlFailedCnt: %d", static_cast<int>(state.load()),
               cdnUrlFailedCnt);
    cdnUrlFailedCnt++;
  }
  if (cdnUrlFailedCnt <= MAX_CDN_URL_FAILURES) {
    loadedSemaphore->give();
    return;
  }
  setStateLocked(State::FAILED);
  VELORA_LOG(error, "velora", "cdnUrlFailedCnt: %d, set state: %d", cdnUrlFailedCnt, static_cast<int>(state.load()));
  loadedSemaphore->give();
}

std::shared_ptr<CDNAudioFile> QueuedTrack::getAudioFile() {
  if (state.load() != State::READY) return nullptr;
  std::string url;
  std::vector<uint8_t> key;
  {
    MutexLock lock(mutex);
    url = cdnUrl;
    key = audioKey;
  }
  return std::make_shared<CDNAudioFile>(url, key);
}

void QueuedTrack::refreshCDNUrl() {
  MutexLock lock(mutex);
  cdnUrl.clear();
  setStateLocked(State::URL_NEEDED);
}

bool QueuedTrack::contentFailed() {
  if (++contentFailures < MAX_CONTENT_FAILURES) {
    refreshCDNUrl();
    return false;
  }
  const std::string id = getIdentifier();
  VELORA_LOG(error, "velora", "The content of track %s failed to open %d times in a row, giving it up", id.c_str(),
             static_cast<int>(contentFailures));
  setState(State::FAILED);
  loadedSemaphore->give();
  return true;
}

}  // namespace velora
