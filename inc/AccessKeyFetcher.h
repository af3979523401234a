#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct cJSON;

namespace velora {

/**
 * Obtains and caches a Web API access token with the client-credentials grant, using the
 * client_id and client_secret settings and the token endpoint token_url + "/api/token".
 * A token is treated as valid for 90 % of the "expires_in" the endpoint grants, at most 30
 * minutes, on the synchronised clock; the secret never appears in a log.
 */
class AccessKeyFetcher {
 public:
  // Milliseconds since the epoch on the synchronised clock.
  using Clock = std::function<int64_t()>;
  // Pause between attempts after a failed request (milliseconds).
  using Pause = std::function<void(unsigned ms)>;

  static constexpr int MAX_ATTEMPTS = 4;
  static constexpr unsigned RETRY_PAUSE_MS = 3000;
  static constexpr int64_t TOKEN_LIFETIME_MS = 30 * 60 * 1000;

  explicit AccessKeyFetcher(Clock syncedNow);

  // With a session context: the synchronised clock of its time provider (and the context is
  // kept alive as long as the fetcher).
  template <typename ContextT>
  explicit AccessKeyFetcher(std::shared_ptr<ContextT> ctx)
      : AccessKeyFetcher(Clock([ctx]() -> int64_t { return ctx->timeProvider->getSyncedTimestamp(); })) {}

  // True if there is no token or it is older than its lifetime.
  bool isExpired();
  // The token, fetched first when expired; may be empty or stale if fetching failed or
  // another thread is fetching right now.
  std::string getAccessKey();
  // Up to MAX_ATTEMPTS requests; keeps the old token when all fail.
  void updateAccessKey();

  // Replaces the pause between attempts (tests).
  void setRetryPause(Pause pause);
  int64_t getExpiresAt() const { return expiresAt.load(); }

 private:
  // Milliseconds a fetched token is used: 90 % of a positive "expires_in" (seconds), at most
  // TOKEN_LIFETIME_MS; TOKEN_LIFETIME_MS when "expires_in" is not a positive number.
  static int64_t lifetimeMs(const cJSON* expiresIn);

  Clock syncedNow;
  Pause pause;
  // Set while one thread fetches; others keep the old token instead of fetching as well.
  std::atomic<bool> fetching{false};
  // Guards accessKey only; never held during a request. Innermost (logging aside).
  std::mutex keyMutex;
  std::string accessKey;
  // Synced time (ms) at which accessKey expires; read without the lock by any thread.
  std::atomic<int64_t> expiresAt{0};
};

}  // namespace velora
