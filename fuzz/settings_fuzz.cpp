// The settings file parser on any file content, read through the file system as at start.
#include <sys/mman.h>

#include "FuzzSupport.h"
#include "Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzsupport::quietLogs();
  static int fd = memfd_create("velora-settings", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) abort();

  auto& settings = velora::Settings::global();
  settings.resetToDefaults();
  std::string error;
  bool loaded = settings.loadFile(path, true, &error);
  size_t seen = error.size();
  for (const auto& line : settings.describe()) seen += line.size();
  fuzzsupport::keep(seen + (loaded ? 1 : 0));
  return 0;
}
