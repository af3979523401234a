// Runs one album-art download as the daemon does (its own thread, file named after the URL,
// in the working directory) and reports its end on standard output as "@ done <file>" or
// "@ fail <file>". Settings come from $VELORA_SETTINGS (image_ca_file).
//   picture_tool URL [FILE]
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "Settings.h"
#include "picture_download.h"

namespace {
std::mutex g_mutex;  // guards g_stage and g_path
std::condition_variable g_cv;
int g_stage = -1;
std::string g_path;

void onStatus(int stage, const char* path, void*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_stage = stage;
  g_path = path;
  g_cv.notify_all();
}
}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc < 2) {
    fprintf(stderr, "usage: picture_tool URL [FILE]\n");
    return 2;
  }
  std::string error;
  if (!velora::Settings::global().load(&error)) {
    fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  picture_download_init();
  picture_download_set_status_cb(onStatus, nullptr);
  if (picture_download_start_ex(argv[1], argc > 2 ? argv[2] : nullptr) != 0) {
    puts("@ not started");
    return 1;
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  // libcurl's own time-outs (8 s connect, 15 s in all) end every download well before this.
  if (!g_cv.wait_for(lock, std::chrono::seconds(60),
                     [] { return g_stage == PICTURE_STAGE_DONE || g_stage == PICTURE_STAGE_FAIL; })) {
    puts("@ no end");
    return 1;
  }
  printf("@ %s %s\n", g_stage == PICTURE_STAGE_DONE ? "done" : "fail", g_path.c_str());
  lock.unlock();
  // The download thread still finishes its job after the hook: the process ends as the
  // daemon does, joining it and releasing libcurl.
  picture_download_shutdown();
  return 0;
}
