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
      requestedPosition(requestedPosition),
      ctx(std::move(ctx)),
      listIndex(listIndex) {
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
  State old = state.load();
  if (old == s) return;
  stateTimestamp = now();
  state = s;
  // Logged after the change, so that whoever reads the line finds the new state.
  VELORA_LOG(debug, "velora", "Track %s state changed: %d -> %d", identifier.c_str(), static_cast<int>(old),
             static_cast<int>(s));
}

bool QueuedTrack::checkStateTimeout(uint64_t nowMs) {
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
    setState(State::QUEUED);
  } else {
    VELORA_LOG(error, "velora", "Track %s exceeded max retry count (%d) after timeout in state %d, setting to FAILED",
               identifier.c_str(), retries, static_cast<int>(current));
    setState(State::FAILED);
    loadedSemaphore->give();
  }
  return true;
}

void QueuedTrack::stepLoadMetadata(Track* pbTrack, Episode* pbEpisode, std::mutex& tracksMutex,
                                   std::shared_ptr<WrappedSemaphore> processSemaphore) {
  if (loading) {
    VELORA_LOG(debug, "velora", "Track %s already loading metadata, skipping", identifier.c_str());
    return;
  }
  VELORA_LOG(debug, "velora", "Track %s is in loading, state: %d", identifier.c_str(), static_cast<int>(state.load()));
  loading = true;
  const char* kind = ref.type == TrackReference::EPISODE ? "episode" : "track";
  std::string uri = std::string("hm://metadata/3/") + kind + "/" + bytesToHexString(ref.gid);

  // The state changes before the request goes out: an answer may arrive before
  // executeSubscription returns, and must find the track waiting for it.
  MercurySession::ResponseCallback answer;
  {
    std::lock_guard<std::mutex> lock(tracksMutex);
    answer = beginMetadataRequest(pbTrack, pbEpisode, tracksMutex, std::move(processSemaphore));
  }
  uint64_t seq = MercurySession::kRequestFailed;
  if (ctx && ctx->session) {
    seq = ctx->session->executeSubscription(MercurySession::RequestType::GET, uri, std::move(answer));
  }
  if (seq == MercurySession::kRequestFailed) {
    VELORA_LOG(error, "velora", "Failed to initiate metadata request for track %s, resetting loading flag",
               identifier.c_str());
    std::lock_guard<std::mutex> lock(tracksMutex);
    loading = false;
    if (state.load() == State::METADATA_PENDING) setState(State::QUEUED);
  }
}

MercurySession::ResponseCallback QueuedTrack::beginMetadataRequest(Track* pbTrack, Episode* pbEpisode,
                                                                   std::mutex& tracksMutex,
                                                                   std::shared_ptr<WrappedSemaphore> processSemaphore) {
  const uint32_t number = ++requestNumber;
  setState(State::METADATA_PENDING);
  std::weak_ptr<QueuedTrack> weak = weak_from_this();
  std::mutex* mutex = &tracksMutex;
  return [weak, mutex, number, pbTrack, pbEpisode, processSemaphore](MercurySession::Response& response) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(*mutex);
    if (!self->takesAnswer(number, State::METADATA_PENDING, "metadata")) return;
    self->handleMetadataAnswer(response, pbTrack, pbEpisode, *processSemaphore);
  };
}

MercurySession::AudioKeyCallback QueuedTrack::beginKeyRequest(std::mutex& tracksMutex,
                                                              std::shared_ptr<WrappedSemaphore> processSemaphore) {
  const uint32_t number = ++requestNumber;
  setState(State::KEY_PENDING);
  std::weak_ptr<QueuedTrack> weak = weak_from_this();
  std::mutex* mutex = &tracksMutex;
  return [weak, mutex, number, processSemaphore](bool success, const std::vector<uint8_t>& payload) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(*mutex);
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

void QueuedTrack::handleMetadataAnswer(MercurySession::Response& response, Track* pbTrack, Episode* pbEpisode,
                                       WrappedSemaphore& processSemaphore) {
  loading = false;
  if (response.fail) {
    retries++;
    if (retries < MAX_RETRIES) {
      VELORA_LOG(error, "velora", "Metadata request failed (retry %d/%d), resetting to QUEUED", retries, MAX_RETRIES);
      setState(State::QUEUED);
    } else {
      VELORA_LOG(error, "velora", "Track %s exceeded max retry count (%d) after request failure, setting to FAILED",
                 identifier.c_str(), retries);
      setState(State::FAILED);
    }
    loadedSemaphore->give();
    return;
  }
  if (response.parts.empty()) {
    VELORA_LOG(error, "velora", "Invalid metadata, State::FAILED");
    setState(State::FAILED);
    processSemaphore.give();
    loadedSemaphore->give();
    return;
  }
  bool decoded;
  if (ref.type == TrackReference::EPISODE) {
    pb_release(Episode_fields, pbEpisode);
    *pbEpisode = Episode_init_zero;
    decoded = pbDecode(Episode_fields, pbEpisode, response.parts[0]);
  } else {
    pb_release(Track_fields, pbTrack);
    *pbTrack = Track_init_zero;
    decoded = pbDecode(Track_fields, pbTrack, response.parts[0]);
  }
  if (!decoded) {
    VELORA_LOG(error, "velora", "Failed to parse metadata, State::QUEUED");
    setState(State::QUEUED);
  } else {
    stepParseMetadata(pbTrack, pbEpisode);
  }
  processSemaphore.give();
}

void QueuedTrack::stepParseMetadata(Track* pbTrack, Episode* pbEpisode) {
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
    setState(State::KEY_NEEDED);
  } else {
    VELORA_LOG(error, "velora", "File not available for playback");
    setState(State::FAILED);
    loadedSemaphore->give();
  }
}

void QueuedTrack::stepLoadAudioFile(std::mutex& tracksMutex, std::shared_ptr<WrappedSemaphore> processSemaphore) {
  if (loading) {
    VELORA_LOG(debug, "velora", "Track %s already loading metadata, skipping", identifier.c_str());
    return;
  }
  loading = true;
  // As for the metadata: the answer may come before requestAudioKey returns.
  MercurySession::AudioKeyCallback answer;
  {
    std::lock_guard<std::mutex> lock(tracksMutex);
    answer = beginKeyRequest(tracksMutex, std::move(processSemaphore));
  }
  uint32_t seq = MercurySession::kAudioKeyRequestFailed;
  if (ctx && ctx->session) seq = ctx->session->requestAudioKey(trackId, fileId, std::move(answer));
  if (seq == MercurySession::kAudioKeyRequestFailed) {
    VELORA_LOG(error, "velora", "Failed to stepLoadAudioFile");
    std::lock_guard<std::mutex> lock(tracksMutex);
    loading = false;
    if (state.load() == State::KEY_PENDING) setState(State::KEY_NEEDED);
  }
}

void QueuedTrack::handleKeyAnswer(bool success, const std::vector<uint8_t>& payload) {
  loading = false;
  // The payload is the 4-byte sequence number followed by the 16-byte key; anything shorter
  // carries no usable key.
  if (success && payload.size() >= 20) {
    VELORA_LOG(info, "velora", "Got audio key");
    audioKey.assign(payload.begin() + 4, payload.begin() + 20);
    setState(State::URL_NEEDED);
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
  const std::string url = setting("web_api_url") + "/v1/storage-resolve/files/audio/interactive/" +
                          bytesToHexString(fileId) + "?alt=json&product=9";
  std::unique_ptr<HTTPClient::Response> response;
  try {
    response = HTTPClient::get(url, {{"Authorization", "Bearer " + accessKey}});
  } catch (const std::invalid_argument&) {
    VELORA_LOG(error, "velora", "Invalid storage-resolve URL");
  }
  if (response) {
    std::string found;
    std::string error;
    if (parseCdnUrl(response->body(), &found, &error)) {
      cdnUrl = found;
      // The URL's query is a signature: it stays out of the log.
      VELORA_LOG(info, "velora", "Received CDN URL, %s", logSafe(found.substr(0, found.find('?'))).c_str());
      cdnUrlFailedCnt = 0;
      setState(State::READY);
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
  setState(State::FAILED);
  VELORA_LOG(error, "velora", "cdnUrlFailedCnt: %d, set state: %d", cdnUrlFailedCnt, static_cast<int>(state.load()));
  loadedSemaphore->give();
}

std::shared_ptr<CDNAudioFile> QueuedTrack::getAudioFile() {
  if (state.load() != State::READY) return nullptr;
  return std::make_shared<CDNAudioFile>(cdnUrl, audioKey);
}

void QueuedTrack::refreshCDNUrl() {
  cdnUrl.clear();
  setState(State::URL_NEEDED);
}

bool QueuedTrack::contentFailed() {
  if (++contentFailures < MAX_CONTENT_FAILURES) {
    refreshCDNUrl();
    return false;
  }
  VELORA_LOG(error, "velora", "The content of track %s failed to open %d times in a row, giving it up",
             identifier.c_str(), static_cast<int>(contentFailures));
  setState(State::FAILED);
  loadedSemaphore->give();
  return true;
}

}  // namespace velora
