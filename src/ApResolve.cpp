/*
 * Yields the address of an access point: a non-empty override given at construction is returned
 * without any request, otherwise one GET to the configured resolver is made and the first entry of
 * the JSON array ap_list is taken. The failures handled here are logged and come back as an empty
 * string, so a caller must test for empty.
 */
#include "ApResolve.h"

#include <cJSON.h>

#include <stdexcept>

#include "HTTPClient.h"
#include "Logger.h"
#include "Settings.h"

namespace velora {

ApResolve::ApResolve(std::string apOverride) : apOverride(std::move(apOverride)) {}

std::string ApResolve::fetchFirstApAddress() {
  if (!apOverride.empty()) return apOverride;

  std::string url = setting("ap_resolver_url") + "/";
  std::string body;
  try {
    auto response = HTTPClient::get(url, {}, kTimeoutMs);
    if (!response) {
      VELORA_LOG(error, "velora", "Error fetching AP list");
      return "";
    }
    body = response->body();
  } catch (const std::invalid_argument&) {
    // The setting is validated at start; an unusable URL still must not end the session thread.
    VELORA_LOG(error, "velora", "Error fetching AP list");
    return "";
  }

  cJSON* root = cJSON_Parse(body.c_str());
  if (root == nullptr) {
    VELORA_LOG(error, "velora", "Failed to parse AP resolve response");
    return "";
  }
  std::string address;
  // A missing ap_list gives null, which cJSON_IsArray rejects like a wrong type.
  cJSON* list = cJSON_GetObjectItemCaseSensitive(root, "ap_list");
  if (cJSON_IsArray(list) && cJSON_GetArraySize(list) > 0) {
    cJSON* first = cJSON_GetArrayItem(list, 0);
    if (cJSON_IsString(first) && first->valuestring != nullptr) address = first->valuestring;
  }
  // address owns a copy by now; first dangles from here on.
  cJSON_Delete(root);
  if (address.empty()) {
    VELORA_LOG(error, "velora", "No AP address found in response");
  }
  return address;
}

}  // namespace velora
