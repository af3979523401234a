#include "Context.h"

namespace velora {

std::shared_ptr<Context> Context::createFromBlob(const std::shared_ptr<LoginBlob>& blob) {
  auto ctx = std::make_shared<Context>();
  ctx->timeProvider = std::make_shared<TimeProvider>();
  ctx->session = std::make_shared<MercurySession>(ctx->timeProvider);
  ctx->deviceId = blob->getDeviceId();
  ctx->deviceName = blob->getDeviceName();
  const LoginBlob::Credentials credentials = blob->credentials();
  ctx->authData = credentials.authData;
  ctx->volume = 0;
  ctx->username = credentials.username;
  return ctx;
}

}  // namespace velora
