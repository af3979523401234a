/*
 * Album-art downloader: fetches a cover image over HTTPS with libcurl into a file in the
 * working directory, each download on its own thread (joined once it has finished, at the next
 * start or at shutdown).
 */
#ifndef VELORA_PICTURE_DOWNLOAD_H
#define VELORA_PICTURE_DOWNLOAD_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PICTURE_STAGE_START = 0,
  PICTURE_STAGE_DOWNLOADING = 1,
  PICTURE_STAGE_DONE = 2,
  PICTURE_STAGE_FAIL = 3,
};

/* Status hook: (stage, path, user value). */
typedef void (*picture_status_cb)(int stage, const char* path, void* userdata);

/* Initialises libcurl once and installs the default status hook (prints "[PIC] ..." lines). */
void picture_download_init(void);
/* Replaces the status hook; a null hook silences it. Call before downloads start. */
void picture_download_set_status_cb(picture_status_cb cb, void* userdata);
/* Starts a download of url on its own thread, into the file named after the URL. 0 when the
 * thread was started, else -1. Only the download started last (the picture of the track now
 * playing) may replace the picture: one started before it that finishes later is dropped and
 * reported as failed. A null or empty url starts nothing but still supersedes the earlier ones. */
int picture_download_start(const char* url);
/* As picture_download_start, with a file name (null or empty: named after the URL). */
int picture_download_start_ex(const char* url, const char* filename);
/* Waits for the running downloads to end (libcurl's time-outs bound them) and releases libcurl's
 * global state. Called once at process end, after the last picture_download_start. */
void picture_download_shutdown(void);
/* Downloads url into path on the calling thread; 0 on success, -1 on failure. The file is
 * replaced only by a complete download. */
int picture_download(const char* url, const char* path);
/* The file name a download of url gets: a bare name from the URL's last path segment when it
 * has an extension, never one with "/" or "..", else "artwork". Writes at most cap bytes. */
void picture_file_name(const char* url, const char* filename, char* out, unsigned cap);

#ifdef __cplusplus
}
#endif

#endif
