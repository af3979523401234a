#include "picture_download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "Settings.h"
#include "log_level.h"

namespace {

pthread_once_t g_curl_once = PTHREAD_ONCE_INIT;
// The status hook and its user value. Set by the main thread before any download starts (a
// thread's start orders it before the thread's reads); read by the download threads.
picture_status_cb g_status_cb = nullptr;
void* g_status_userdata = nullptr;
// Numbers the temporary files of downloads running at the same time.
std::atomic<unsigned> g_tmp_counter{0};

// One started download thread. `done` is set by the thread as its last step; the thread is
// joined by whoever reaps it afterwards (the next start, or the shutdown).
struct Download {
  pthread_t thread;
  std::atomic<bool> done{false};
};
// Guards g_downloads and g_curl_ready; taken alone (never held while a download runs or
// while a status hook is called). Joining a finished thread under it is immediate.
std::mutex g_downloads_mutex;
// Every download thread not joined yet. Threads are joined instead of detached, so that at
// shutdown none of them still holds libcurl/OpenSSL state while the libraries are released.
std::list<Download> g_downloads;
// Set by curlInitOnce (under g_curl_once), cleared by picture_download_shutdown.
bool g_curl_ready = false;
// Guards g_latest_download and the renames that put a downloaded picture in place; a leaf,
// taken alone and never while a transfer runs or a status hook is called.
std::mutex g_replace_mutex;
// The number of the latest download started (the picture of the track now playing); each
// download knows its own. Only the latest may replace the picture: an older one that
// finishes late would otherwise show the previous track's cover.
unsigned long g_latest_download = 0;

const char kUserAgent[] = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36";
const char kDefaultName[] = "artwork";
const size_t kUrlMax = 511;
const size_t kNameMax = 127;
const size_t kSegmentMax = 255;

struct DownloadJob {
  char url[kUrlMax + 1];
  char filename[kNameMax + 1];
  Download* slot;
  unsigned long number;  // its place among the downloads started (g_latest_download)
};

// Numbers a new download as the latest one: every download started before it is superseded.
unsigned long supersedeEarlierDownloads() {
  std::lock_guard<std::mutex> lock(g_replace_mutex);
  return ++g_latest_download;
}

// Moves a complete download into place unless a later download was started meanwhile.
// 1 moved, 0 superseded (the temporary file is removed), -1 the rename failed (errno set).
int replaceIfLatest(const std::string& tmpPath, const char* path, unsigned long number) {
  std::lock_guard<std::mutex> lock(g_replace_mutex);
  if (number != 0 && number != g_latest_download) {
    unlink(tmpPath.c_str());
    return 0;
  }
  return rename(tmpPath.c_str(), path) == 0 ? 1 : -1;
}

void curlInitOnce() {
  curl_global_init(CURL_GLOBAL_ALL);
  std::lock_guard<std::mutex> lock(g_downloads_mutex);
  g_curl_ready = true;
}

// Joins the download threads that have finished; with `all`, waits for the running ones too
// (each ends within libcurl's time-outs). Returns how many threads were joined.
size_t reapDownloads(bool all) {
  std::list<Download> finished;
  {
    std::lock_guard<std::mutex> lock(g_downloads_mutex);
    for (auto it = g_downloads.begin(); it != g_downloads.end();) {
      auto next = std::next(it);
      if (all || it->done.load()) finished.splice(finished.end(), g_downloads, it);
      it = next;
    }
  }
  for (auto& d : finished) pthread_join(d.thread, nullptr);
  return finished.size();
}

void status(int stage, const char* path) {
  if (g_status_cb != nullptr) g_status_cb(stage, path, g_status_userdata);
}

void default_status_cb(int stage, const char* path, void* userdata) {
  (void)userdata;
  switch (stage) {
    case PICTURE_STAGE_START:
      VELORA_DEBUG_PRINTF("[PIC] start: %s\n", path);
      break;
    case PICTURE_STAGE_DOWNLOADING:
      VELORA_DEBUG_PUTS("[PIC] downloading...");
      break;
    case PICTURE_STAGE_DONE:
      VELORA_INFO_PRINTF("[PIC] done: %s\n", path);
      break;
    case PICTURE_STAGE_FAIL:
      VELORA_INFO_PRINTF("[PIC] fail: %s\n", path);
      break;
    default:
      break;
  }
}

size_t writeToFile(char* data, size_t size, size_t count, void* userdata) {
  return fwrite(data, size, count, static_cast<FILE*>(userdata)) * size;
}

// Opens a new temporary file beside path; the stream, or null (errno set).
FILE* openTemporary(const std::string& path, std::string* tmpPath) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    *tmpPath = path + ".part-" + std::to_string(getpid()) + "-" + std::to_string(g_tmp_counter.fetch_add(1));
    int fd = open(tmpPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      FILE* f = fdopen(fd, "wb");
      if (f == nullptr) {
        int err = errno;
        close(fd);
        unlink(tmpPath->c_str());
        errno = err;
      }
      return f;
    }
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

int downloadInto(const char* url, const char* path, unsigned long number);

void* downloadJob(void* arg) {
  DownloadJob* job = static_cast<DownloadJob*>(arg);
  char name[kNameMax + 1];
  picture_file_name(job->url, job->filename, name, sizeof(name));
  VELORA_DEBUG_PRINTF("download: %s → %s\n", job->url, name);
  int rc = downloadInto(job->url, name, job->number);
  if (rc != 0) VELORA_INFO_PRINTF("download failed: %d\n", rc);
  Download* slot = job->slot;
  delete job;
  slot->done.store(true);
  return nullptr;
}

}  // namespace

extern "C" {

void picture_file_name(const char* url, const char* filename, char* out, unsigned cap) {
  std::string name;
  if (filename != nullptr && filename[0] != '\0') {
    name.assign(filename, strnlen(filename, kNameMax));
  } else if (url != nullptr) {
    const char* slash = strrchr(url, '/');
    const char* start = slash != nullptr ? slash + 1 : url;
    size_t len = strcspn(start, "?");
    if (len > kSegmentMax) len = kSegmentMax;
    std::string segment(start, len);
    size_t dot = segment.find('.');
    if (!segment.empty() && dot != std::string::npos && dot + 1 < segment.size()) {
      name = segment.substr(0, kNameMax);
    }
  }
  // The file is always a bare name in the working directory.
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    name = kDefaultName;
  }
  if (cap == 0) return;
  size_t n = name.size() < cap - 1 ? name.size() : cap - 1;
  memcpy(out, name.data(), n);
  out[n] = '\0';
}

void picture_download_init(void) {
  pthread_once(&g_curl_once, curlInitOnce);
  g_status_cb = default_status_cb;
  g_status_userdata = nullptr;
  VELORA_INFO_PUTS("[PIC] downloader init ok");
}

void picture_download_set_status_cb(picture_status_cb cb, void* userdata) {
  g_status_cb = cb;
  g_status_userdata = userdata;
}

int picture_download_start(const char* url) { return picture_download_start_ex(url, nullptr); }

int picture_download_start_ex(const char* url, const char* filename) {
  if (url == nullptr || url[0] == '\0') {
    // The track now playing has no picture: no download started before may put one in place.
    (void)supersedeEarlierDownloads();
    VELORA_DEBUG_PUTS("Error: URL empty");
    return -1;
  }
  DownloadJob* job = new (std::nothrow) DownloadJob();
  if (job == nullptr) return -1;
  size_t n = strnlen(url, kUrlMax);
  memcpy(job->url, url, n);
  job->url[n] = '\0';
  if (filename != nullptr && filename[0] != '\0') {
    n = strnlen(filename, kNameMax);
    memcpy(job->filename, filename, n);
    job->filename[n] = '\0';
  }
  reapDownloads(false);
  job->number = supersedeEarlierDownloads();
  int rc;
  {
    // The slot is in the list before the thread runs, so the shutdown always sees it.
    std::lock_guard<std::mutex> lock(g_downloads_mutex);
    g_downloads.emplace_back();
    job->slot = &g_downloads.back();
    rc = pthread_create(&job->slot->thread, nullptr, downloadJob, job);
    if (rc != 0) g_downloads.pop_back();
  }
  if (rc != 0) {
    errno = rc;
    perror("pthread_create");
    delete job;
    return -1;
  }
  VELORA_DEBUG_PRINTF("download started: %s\n", url);
  return 0;
}

void picture_download_shutdown(void) {
  reapDownloads(true);
  bool ready;
  {
    std::lock_guard<std::mutex> lock(g_downloads_mutex);
    ready = g_curl_ready;
    g_curl_ready = false;
  }
  // Releases libcurl's and the TLS library's global state; no download runs any more.
  if (ready) curl_global_cleanup();
}

int picture_download(const char* url, const char* path) { return downloadInto(url, path, 0); }

}  // extern "C"

namespace {

// Downloads url into path; with a number other than 0, only while that download is the latest
// one started (an older one ends as failed, leaving the newer picture in place).
int downloadInto(const char* url, const char* path, unsigned long number) {
  if (url == nullptr || path == nullptr) return -1;
  pthread_once(&g_curl_once, curlInitOnce);
  status(PICTURE_STAGE_START, path);
  VELORA_DEBUG_PRINTF("image url: %s\n", url);

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    fprintf(stderr, "curl_easy_init failed\n");
    status(PICTURE_STAGE_FAIL, path);
    return -1;
  }
  status(PICTURE_STAGE_DOWNLOADING, path);

  // The picture goes to a temporary file first and replaces the old one only when complete,
  // so a failing download never leaves a half-written or missing picture behind.
  std::string tmpPath;
  FILE* file = openTemporary(path, &tmpPath);
  if (file == nullptr) {
    perror("fopen");
    curl_easy_cleanup(curl);
    status(PICTURE_STAGE_FAIL, path);
    return -1;
  }

  char errorText[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 8L);
  // An error page is no picture.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  // Only web URLs, also after redirects: a URL from outside never reads local files.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string& caFile = velora::setting("image_ca_file");
  if (!caFile.empty()) {
    // Boards and tests with their own roots trust exactly that file.
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }

  CURLcode res = curl_easy_perform(curl);
  bool closed = fclose(file) == 0;
  int placed = res == CURLE_OK && closed ? replaceIfLatest(tmpPath, path, number) : -1;
  if (placed == 0) {
    VELORA_DEBUG_PRINTF("superseded: %s is not the picture of the track now playing, dropped\n", url);
    curl_easy_cleanup(curl);
    status(PICTURE_STAGE_FAIL, path);
    return -1;
  }
  if (placed == 1) {
    VELORA_DEBUG_PRINTF("downloaded: %s\n", path);
    curl_easy_cleanup(curl);
    status(PICTURE_STAGE_DONE, path);
    return 0;
  }
  if (res != CURLE_OK) {
    fprintf(stderr, "curl_easy_perform() failed: %s\n", errorText[0] != '\0' ? errorText : curl_easy_strerror(res));
  } else {
    fprintf(stderr, "saving %s failed: %s\n", path, strerror(errno));
  }
  unlink(tmpPath.c_str());
  curl_easy_cleanup(curl);
  status(PICTURE_STAGE_FAIL, path);
  return -1;
}

}  // namespace
