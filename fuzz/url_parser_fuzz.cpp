// URLParser on any text: the request form (which throws "Invalid URL") and the six-part split.
#include <stdexcept>

#include "FuzzSupport.h"
#include "URLParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t seen = 0;
  try {
    velora::URLParser url = velora::URLParser::parse(text);
    seen += url.host.size() + url.path.size() + url.scheme.size() + static_cast<size_t>(url.port);
  } catch (const std::invalid_argument&) {
  }
  std::vector<std::string> parts;
  velora::URLParser::parse(text.c_str(), parts);
  for (const auto& part : parts) seen += part.size();
  fuzzsupport::keep(seen);
  return 0;
}
