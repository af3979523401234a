// Runs album-art downloads as the daemon does (each on its own thread, started in the order
// given, files named after the URLs, in the working directory) and reports the end of each on
// standard output as "@ done <file>" or "@ fail <file>", as it happens. Settings come from
// $VELORA_SETTINGS (image_ca_file).
//   picture_tool URL [URL...]
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "Settings.h"
#include "picture_download.h"

namespace {
std::mutex g_mutex;  // guards g_ended; a leaf
std::condition_variable g_cv;
int g_ended = 0;

void onStatus(int stage, const char* path, void*) {
  if (stage != PICTURE_STAGE_DONE && stage != PICTURE_STAGE_FAIL) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  printf("@ %s %s\n", stage == PICTURE_STAGE_DONE ? "done" : "fail", path);
  ++g_ended;
  g_cv.notify_all();
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: picture_tool URL [URL...]\n");
    return 2;
  }
  std::string error;
  if (!velora::Settings::global().load(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  picture_download_init();
  picture_download_set_status_cb(onStatus, nullptr);
  const int count = argc - 1;
  for (int i = 1; i < argc; ++i) {
    if (picture_download_start(argv[i]) != 0) {
      puts("@ not started");
      picture_download_shutdown();
      return 1;
    }
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  // libcurl's own time-outs (8 s connect, 15 s in all) end every download well before this.
  if (!g_cv.wait_for(lock, std::chrono::seconds(60), [count] { return g_ended == count; })) {
    puts("@ no end");
    lock.unlock();
    picture_download_shutdown();
    return 1;
  }
  lock.unlock();
  // The download threads still finish their jobs after the hook: the process ends as the
  // daemon does, joining them and releasing libcurl.
  picture_download_shutdown();
  return 0;
}
