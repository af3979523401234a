#include "AccessKeyFetcher.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>
#include <vector>

#include "HTTPClient.h"
#include "Logger.h"
#include "Settings.h"
#include "URLParser.h"

namespace velora {

AccessKeyFetcher::AccessKeyFetcher(Clock syncedNow)
    : syncedNow(std::move(syncedNow)), pause([](unsigned ms) { usleep(static_cast<useconds_t>(ms) * 1000); }) {}

void AccessKeyFetcher::setRetryPause(Pause p) { pause = std::move(p); }

bool AccessKeyFetcher::isExpired() {
  {
    std::lock_guard<std::mutex> lock(keyMutex);
    if (accessKey.empty()) return true;
  }
  return syncedNow() > expiresAt.load();
}

std::string AccessKeyFetcher::getAccessKey() {
  if (isExpired()) updateAccessKey();
  std::lock_guard<std::mutex> lock(keyMutex);
  return accessKey;
}

namespace {
// Host of the token endpoint for log lines (the URL itself may not parse).
std::string hostOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of(":/?", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
}  // namespace

int64_t AccessKeyFetcher::lifetimeMs(const cJSON* expiresIn) {
  // The token is renewed when 90 % of what the endpoint grants has passed, so it is never
  // sent after the service stops accepting it; at most TOKEN_LIFETIME_MS. An "expires_in"
  // that is not a positive number grants the full TOKEN_LIFETIME_MS.
  if (!cJSON_IsNumber(expiresIn) || !(expiresIn->valuedouble > 0)) return TOKEN_LIFETIME_MS;
  const double granted = expiresIn->valuedouble * 900.0;
  return granted >= static_cast<double>(TOKEN_LIFETIME_MS) ? TOKEN_LIFETIME_MS : static_cast<int64_t>(granted);
}

void AccessKeyFetcher::updateAccessKey() {
  bool expected = false;
  if (!fetching.compare_exchange_strong(expected, true)) return;  // another thread fetches

  const std::string clientId = setting("client_id");
  const std::string clientSecret = setting("client_secret");
  const std::string url = setting("token_url") + "/api/token";
  if (clientId.empty() || clientSecret.empty()) {
    VELORA_LOG(error, "velora", "client_id or client_secret is not set: no access token can be fetched");
    fetching = false;
    return;
  }

  // Pauses come between attempts: after the last one there is nothing to wait for.
  auto pauseBeforeNext = [this](int attempt) {
    if (attempt + 1 < MAX_ATTEMPTS) pause(RETRY_PAUSE_MS);
  };
  for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt) {
    VELORA_LOG(info, "velora", "Access token expired, fetching new one...");
    std::string form = "grant_type=client_credentials&client_id=" + clientId + "&client_secret=" + clientSecret;
    std::vector<uint8_t> body(form.begin(), form.end());
    std::unique_ptr<HTTPClient::Response> response;
    try {
      response = HTTPClient::post(url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
    } catch (const std::invalid_argument&) {
      response.reset();  // an unusable token_url is reported like an unreachable one
    }
    if (!response) {
      VELORA_LOG(error, "velora", "Failed to connect to %s", logSafe(hostOf(url)).c_str());
      pauseBeforeNext(attempt);
      continue;
    }
    std::string text = response->body();
    cJSON* root = cJSON_Parse(text.c_str());
    if (root == nullptr) {
      VELORA_LOG(error, "velora", "Failed to parse access token response");
      pauseBeforeNext(attempt);
      continue;
    }
    if (cJSON_GetObjectItemCaseSensitive(root, "error") != nullptr) {
      VELORA_LOG(error, "velora", "Failed to fetch access token, error in response");
      cJSON_Delete(root);
      continue;
    }
    const cJSON* token = cJSON_GetObjectItemCaseSensitive(root, "access_token");
    const cJSON* expiresIn = cJSON_GetObjectItemCaseSensitive(root, "expires_in");
    if (cJSON_IsString(token) && token->valuestring != nullptr && expiresIn != nullptr) {
      {
        std::lock_guard<std::mutex> lock(keyMutex);
        accessKey = token->valuestring;
      }
      VELORA_LOG(info, "velora", "Access token sucessfully fetched, expiresIn: %d", expiresIn->valueint);
      expiresAt = syncedNow() + lifetimeMs(expiresIn);
      cJSON_Delete(root);
      break;
    }
    VELORA_LOG(error, "velora", "Missing access_token or expires_in in response");
    cJSON_Delete(root);
  }
  fetching = false;
}

}  // namespace velora
