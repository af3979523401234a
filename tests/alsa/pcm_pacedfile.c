/*
 * "pacedfile": an ALSA external PCM (ioplug) that stands in for a board's sound device in
 * tests. It takes S16_LE interleaved audio at any rate and channel count and plays it against
 * a clock: the hardware pointer advances with the monotonic clock at the stream's rate (sped
 * up by $VELORA_PCM_SPEED, default 1), so writers are paced, snd_pcm_delay is truthful, drop
 * discards what has not been played, drain waits for the queued audio, and a writer that falls
 * behind gets an underrun (-EPIPE) like on real hardware.
 *
 * Whatever is played is appended to a WAV file, $VELORA_PCM_CAPTURE (truncated at open).
 * With VELORA_PCM_GAPS=1 the time the device spends starved while running (an underrun, a
 * paused writer), paused (snd_pcm_pause) or stopped between two runs (a drop or an underrun
 * until the next start) is written as silence too, so the file is what a speaker would have
 * emitted.
 *
 * The device can pause in place (snd_pcm_pause: the clock stands still, the queued audio is
 * kept) unless VELORA_PCM_NO_PAUSE=1, which makes it a device without pause support.
 *
 * Like a hardware device it takes back frames it has not played yet (snd_pcm_rewind): the
 * audio is copied into the device's own queue at write time, and a rewind moves only the
 * application pointer, with no callback; every callback first looks at that pointer and drops
 * the frames after it from the queue, so the next writes replace them. The clock passing the
 * pointer before new frames come is an underrun, as on hardware.
 *
 * Load it from a test ALSA configuration:
 *   pcm_type.pacedfile { lib "/path/libasound_module_pcm_pacedfile.so" }
 *   pcm.!plughw { @args [ CARD DEV SUBDEV ] ... type pacedfile }
 */
#define _GNU_SOURCE /* pthread_setname_np */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#define WAV_HEADER_BYTES 44
#define MAX_GAP_SECONDS 600 /* a runaway gap would fill the disk */

typedef struct PacedPcm {
  snd_pcm_ioplug_t io;
  FILE* file;
  double speed;
  int gaps;
  int timer_fd;

  unsigned rate;
  unsigned channels;
  size_t frame_bytes;
  uint8_t* queue; /* buffer_size frames, indexed by frame count modulo buffer_size */
  snd_pcm_uframes_t buffer_size;
  snd_pcm_uframes_t period_size;
  snd_pcm_uframes_t avail_min;
  snd_pcm_uframes_t boundary;

  uint64_t queued; /* frames accepted since prepare */
  uint64_t played; /* frames played (and written to the file) since prepare */
  int running;
  int xrun;
  int paused;
  int stopped; /* a run ended and no new one started yet (stopped_at: when) */
  struct timespec started;
  struct timespec paused_at;
  struct timespec stopped_at;
  uint64_t data_bytes; /* audio bytes in the file */

  /* A device plays on whether its writer looks at it or not: the ticker thread writes what the
   * clock has passed to the file every 20 ms while it plays, so the capture keeps up with the clock
   * while the writer waits elsewhere (for data, at the end of a list). `lock` guards every
   * field above against it; each callback holds it (pf_drain releases it while it sleeps). */
  pthread_mutex_t lock;
  pthread_cond_t tick_cond;
  pthread_t ticker;
  int ticker_started;
  int ticker_stop;
} PacedPcm;

static void put_le32(uint8_t* p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

static void put_le16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

/* Writes (or rewrites) the WAV header for the current format and data size. */
static void write_header(PacedPcm* p) {
  if (p->file == NULL || p->rate == 0) return;
  uint8_t h[WAV_HEADER_BYTES];
  uint32_t data = p->data_bytes > UINT32_MAX - 36 ? UINT32_MAX - 36 : (uint32_t)p->data_bytes;
  memcpy(h, "RIFF", 4);
  put_le32(h + 4, 36 + data);
  memcpy(h + 8, "WAVEfmt ", 8);
  put_le32(h + 16, 16);
  put_le16(h + 20, 1); /* PCM */
  put_le16(h + 22, (uint16_t)p->channels);
  put_le32(h + 24, p->rate);
  put_le32(h + 28, p->rate * (uint32_t)p->frame_bytes);
  put_le16(h + 32, (uint16_t)p->frame_bytes);
  put_le16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put_le32(h + 40, data);
  long here = ftell(p->file);
  fseek(p->file, 0, SEEK_SET);
  fwrite(h, 1, sizeof(h), p->file);
  if (here > WAV_HEADER_BYTES) fseek(p->file, here, SEEK_SET);
  fflush(p->file);
}

static double seconds_between(const struct timespec* a, const struct timespec* b) {
  return (double)(b->tv_sec - a->tv_sec) + (double)(b->tv_nsec - a->tv_nsec) / 1e9;
}

static uint64_t clock_frames(const PacedPcm* p) {
  struct timespec now;
  if (p->paused) {
    now = p->paused_at; /* the clock stands still while paused */
  } else {
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
  double elapsed = (double)(now.tv_sec - p->started.tv_sec) + (double)(now.tv_nsec - p->started.tv_nsec) / 1e9;
  if (elapsed < 0) elapsed = 0;
  return (uint64_t)(elapsed * p->rate * p->speed);
}

static void write_played(PacedPcm* p, uint64_t upto) {
  while (p->played < upto) {
    uint64_t index = p->played % p->buffer_size;
    uint64_t n = upto - p->played;
    if (n > p->buffer_size - index) n = p->buffer_size - index;
    if (p->file != NULL) fwrite(p->queue + index * p->frame_bytes, p->frame_bytes, (size_t)n, p->file);
    p->data_bytes += n * p->frame_bytes;
    p->played += n;
  }
}

static void write_silence(PacedPcm* p, uint64_t frames) {
  static const uint8_t zeros[4096];
  uint64_t max = (uint64_t)MAX_GAP_SECONDS * p->rate;
  if (frames > max) frames = max;
  uint64_t bytes = frames * p->frame_bytes;
  p->data_bytes += bytes;
  while (bytes > 0 && p->file != NULL) {
    size_t n = bytes > sizeof(zeros) ? sizeof(zeros) : (size_t)bytes;
    fwrite(zeros, 1, n, p->file);
    bytes -= n;
  }
}

/* Follows the application pointer back after a rewind (or forward after snd_pcm_forward):
 * frames taken back leave the queue. A rewind past what has been played cannot happen through
 * alsa-lib (it allows the frames not played yet at most); it would be an underrun. */
static void follow_appl(PacedPcm* p) {
  if (p->queue == NULL || p->boundary == 0) return;
  uint64_t appl = (uint64_t)p->io.appl_ptr % p->boundary;
  uint64_t ours = p->queued % p->boundary;
  if (appl == ours) return;
  uint64_t back = (ours + p->boundary - appl) % p->boundary;
  if (back <= p->queued - p->played) {
    p->queued -= back;
  } else if (p->boundary - back <= p->buffer_size - (p->queued - p->played)) {
    p->queued += p->boundary - back; /* forward: what the queue holds there is played */
  } else {
    p->queued = p->played;
    if (p->running) p->xrun = 1;
  }
}

/* Plays what the clock has passed. Running dry while not draining is an underrun. */
static void advance(PacedPcm* p, int draining) {
  follow_appl(p);
  if (!p->running || p->xrun) return;
  uint64_t c = clock_frames(p);
  if (c > p->queued) {
    if (!draining) p->xrun = 1;
    c = p->queued;
  }
  write_played(p, c);
}

/* Writes what the clock has passed, without looking at the application pointer (only
 * alsa-lib's own callbacks may read it): frames taken back later are beyond the clock, and a
 * clock that passes frames before the writer has replaced them plays them, as hardware would. */
static void *ticker_main(void *arg) {
  PacedPcm *p = arg;
  pthread_setname_np(pthread_self(), "pcm_ticker");
  pthread_mutex_lock(&p->lock);
  while (!p->ticker_stop) {
    if (p->running && !p->paused && !p->xrun && p->queue != NULL) {
      uint64_t c = clock_frames(p);
      write_played(p, c < p->queued ? c : p->queued);
    }
    if (!p->running || p->paused) {
      /* Nothing plays: asleep until a start, a release of a pause or the close. */
      pthread_cond_wait(&p->tick_cond, &p->lock);
      continue;
    }
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += 20 * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&p->tick_cond, &p->lock, &until);
  }
  pthread_mutex_unlock(&p->lock);
  return NULL;
}

/* Ends a run (drop, prepare after an underrun, close): what the clock has passed is played,
 * the rest is discarded; with gaps on, the starved time becomes silence. */
static void end_run(PacedPcm* p) {
  if (!p->running) return;
  uint64_t c = clock_frames(p);
  write_played(p, c < p->queued ? c : p->queued);
  if (p->gaps && c > p->queued) write_silence(p, c - p->queued);
  if (p->paused) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (p->gaps) write_silence(p, (uint64_t)(seconds_between(&p->paused_at, &now) * p->rate * p->speed));
    p->paused = 0;
  }
  p->running = 0;
  p->stopped = 1;
  clock_gettime(CLOCK_MONOTONIC, &p->stopped_at);
  p->xrun = 0;
  write_header(p);
}

static int pf_start_locked(snd_pcm_ioplug_t* io) {
  PacedPcm* p = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &p->started);
  if (p->stopped && p->gaps) write_silence(p, (uint64_t)(seconds_between(&p->stopped_at, &p->started) * p->rate * p->speed));
  p->stopped = 0;
  p->running = 1;
  p->xrun = 0;
  p->paused = 0;
  pthread_cond_signal(&p->tick_cond);
  return 0;
}

/* Pause in place: what the clock has passed is played, the rest waits with the clock stopped;
 * on release the clock goes on from there (the paused time is silence in the file). */
static int pf_pause_locked(snd_pcm_ioplug_t* io, int enable) {
  PacedPcm* p = io->private_data;
  if (!p->running) return 0;
  if (enable) {
    if (p->paused) return 0;
    advance(p, 0);
    clock_gettime(CLOCK_MONOTONIC, &p->paused_at);
    p->paused = 1;
    return 0;
  }
  if (!p->paused) return 0;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  double held = seconds_between(&p->paused_at, &now);
  if (p->gaps) write_silence(p, (uint64_t)(held * p->rate * p->speed));
  /* The clock resumes where it stood: move its start by the paused time. */
  double start = (double)p->started.tv_sec + (double)p->started.tv_nsec / 1e9 + held;
  p->started.tv_sec = (time_t)start;
  p->started.tv_nsec = (long)((start - (double)(time_t)start) * 1e9);
  p->paused = 0;
  pthread_cond_signal(&p->tick_cond);
  return 0;
}

static int pf_stop_locked(snd_pcm_ioplug_t* io) {
  PacedPcm* p = io->private_data;
  follow_appl(p);
  end_run(p);
  return 0;
}

static snd_pcm_sframes_t pf_pointer_locked(snd_pcm_ioplug_t* io) {
  PacedPcm* p = io->private_data;
  advance(p, io->state == SND_PCM_STATE_DRAINING);
  if (p->xrun) return -EPIPE;
  return (snd_pcm_sframes_t)(p->played % p->boundary);
}

static snd_pcm_sframes_t pf_transfer_locked(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                     snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  PacedPcm* p = io->private_data;
  if (p->queue == NULL) return -EBADFD;
  follow_appl(p);
  uint64_t room = p->buffer_size - (p->queued - p->played);
  if (size > room) size = (snd_pcm_uframes_t)room;
  const uint8_t* src = (const uint8_t*)areas[0].addr + (areas[0].first + offset * areas[0].step) / 8;
  snd_pcm_uframes_t left = size;
  while (left > 0) {
    uint64_t index = p->queued % p->buffer_size;
    uint64_t n = left;
    if (n > p->buffer_size - index) n = p->buffer_size - index;
    memcpy(p->queue + index * p->frame_bytes, src, (size_t)n * p->frame_bytes);
    src += n * p->frame_bytes;
    p->queued += n;
    left -= (snd_pcm_uframes_t)n;
  }
  return (snd_pcm_sframes_t)size;
}

static int pf_prepare_locked(snd_pcm_ioplug_t* io) {
  PacedPcm* p = io->private_data;
  end_run(p);
  p->paused = 0;
  p->queued = 0;
  p->played = 0;
  p->xrun = 0;
  return 0;
}

static int pf_drain(snd_pcm_ioplug_t* io) {
  PacedPcm* p = io->private_data;
  pthread_mutex_lock(&p->lock);
  follow_appl(p);
  if (!p->running) {
    if (p->queued == p->played) {
      pthread_mutex_unlock(&p->lock);
      return 0;
    }
    pf_start_locked(io);
  }
  /* Sleep until the clock has passed the last queued frame; bounded by the buffer length. */
  for (int i = 0; i < 1000 && p->played < p->queued && !p->xrun; i++) {
    uint64_t c = clock_frames(p);
    if (c < p->queued) {
      double seconds = (double)(p->queued - c) / (p->rate * p->speed);
      struct timespec ts = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9) + 1000000};
      if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
      }
      pthread_mutex_unlock(&p->lock);
      nanosleep(&ts, NULL);
      pthread_mutex_lock(&p->lock);
    }
    advance(p, 1);
  }
  /* Everything has been played: the device stops, so closing it adds no starved time. */
  write_played(p, p->queued);
  p->running = 0;
  p->xrun = 0;
  write_header(p);
  pthread_mutex_unlock(&p->lock);
  return 0;
}

static int pf_hw_params_locked(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t* params) {
  (void)params;
  PacedPcm* p = io->private_data;
  p->rate = io->rate;
  p->channels = io->channels;
  p->frame_bytes = (size_t)io->channels * 2;
  p->buffer_size = io->buffer_size;
  p->period_size = io->period_size;
  p->avail_min = io->period_size;
  /* ALSA's default boundary: the largest power-of-two multiple of the buffer that fits. */
  p->boundary = io->buffer_size;
  while (p->boundary * 2 <= LONG_MAX - io->buffer_size) p->boundary *= 2;
  free(p->queue);
  p->queue = calloc(p->buffer_size, p->frame_bytes);
  if (p->queue == NULL) return -ENOMEM;
  p->queued = p->played = 0;

  /* Wake pollers a few times per period of device time. */
  double interval = (double)p->period_size / (p->rate * p->speed) / 4;
  if (interval < 0.001) interval = 0.001;
  struct itimerspec its;
  its.it_interval.tv_sec = (time_t)interval;
  its.it_interval.tv_nsec = (long)((interval - (double)(time_t)interval) * 1e9);
  its.it_value = its.it_interval;
  timerfd_settime(p->timer_fd, 0, &its, NULL);

  write_header(p);
  return 0;
}

static int pf_sw_params_locked(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  PacedPcm* p = io->private_data;
  snd_pcm_uframes_t v;
  if (snd_pcm_sw_params_get_boundary(params, &v) == 0 && v > 0) p->boundary = v;
  if (snd_pcm_sw_params_get_avail_min(params, &v) == 0 && v > 0) p->avail_min = v;
  return 0;
}

static int pf_poll_revents_locked(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  PacedPcm* p = io->private_data;
  (void)nfds;
  uint64_t expirations;
  if (pfd[0].revents & POLLIN) {
    ssize_t r = read(p->timer_fd, &expirations, sizeof(expirations));
    (void)r;
  }
  advance(p, io->state == SND_PCM_STATE_DRAINING);
  uint64_t avail = p->buffer_size - (p->queued - p->played);
  /* On an underrun wake the writer: its next write reports it. */
  *revents = (p->xrun || avail >= p->avail_min) ? POLLOUT : 0;
  return 0;
}

static int pf_close(snd_pcm_ioplug_t* io) {
  PacedPcm* p = io->private_data;
  if (p->ticker_started) {
    pthread_mutex_lock(&p->lock);
    p->ticker_stop = 1;
    pthread_cond_signal(&p->tick_cond);
    pthread_mutex_unlock(&p->lock);
    pthread_join(p->ticker, NULL);
  }
  end_run(p);
  if (p->file != NULL) {
    write_header(p);
    fclose(p->file);
  }
  if (p->timer_fd >= 0) close(p->timer_fd);
  free(p->queue);
  pthread_cond_destroy(&p->tick_cond);
  pthread_mutex_destroy(&p->lock);
  free(p);
  return 0;
}

/* The callbacks as alsa-lib calls them: each under the device's lock (see `lock`). */
#define LOCKED(type, name, params, args)   \
  static type name params {                \
    PacedPcm* p = io->private_data;        \
    pthread_mutex_lock(&p->lock);          \
    type r = name##_locked args;           \
    pthread_mutex_unlock(&p->lock);        \
    return r;                              \
  }
LOCKED(int, pf_start, (snd_pcm_ioplug_t * io), (io))
LOCKED(int, pf_pause, (snd_pcm_ioplug_t * io, int enable), (io, enable))
LOCKED(int, pf_stop, (snd_pcm_ioplug_t * io), (io))
LOCKED(snd_pcm_sframes_t, pf_pointer, (snd_pcm_ioplug_t * io), (io))
LOCKED(snd_pcm_sframes_t, pf_transfer,
       (snd_pcm_ioplug_t * io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset, snd_pcm_uframes_t size),
       (io, areas, offset, size))
LOCKED(int, pf_prepare, (snd_pcm_ioplug_t * io), (io))
LOCKED(int, pf_hw_params, (snd_pcm_ioplug_t * io, snd_pcm_hw_params_t* params), (io, params))
LOCKED(int, pf_sw_params, (snd_pcm_ioplug_t * io, snd_pcm_sw_params_t* params), (io, params))
LOCKED(int, pf_poll_revents, (snd_pcm_ioplug_t * io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents),
       (io, pfd, nfds, revents))

static const snd_pcm_ioplug_callback_t pacedfile_callbacks = {
    .start = pf_start,
    .stop = pf_stop,
    .pointer = pf_pointer,
    .transfer = pf_transfer,
    .close = pf_close,
    .hw_params = pf_hw_params,
    .sw_params = pf_sw_params,
    .prepare = pf_prepare,
    .drain = pf_drain,
    .poll_revents = pf_poll_revents,
};

/* The same device with pause support. */
static const snd_pcm_ioplug_callback_t pacedfile_pause_callbacks = {
    .start = pf_start,
    .stop = pf_stop,
    .pointer = pf_pointer,
    .transfer = pf_transfer,
    .close = pf_close,
    .hw_params = pf_hw_params,
    .sw_params = pf_sw_params,
    .prepare = pf_prepare,
    .drain = pf_drain,
    .pause = pf_pause,
    .poll_revents = pf_poll_revents,
};

static int set_constraints(snd_pcm_ioplug_t* io) {
  static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
  static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 32)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 1000, 384000)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 16 << 20)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0) {
    return err;
  }
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(pacedfile) {
  (void)root;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    SNDERR("pacedfile: unknown field %s", id);
    return -EINVAL;
  }
  if (stream != SND_PCM_STREAM_PLAYBACK) {
    SNDERR("pacedfile: playback only");
    return -EINVAL;
  }
  const char* path = getenv("VELORA_PCM_CAPTURE");
  if (path == NULL || path[0] == '\0') {
    SNDERR("pacedfile: VELORA_PCM_CAPTURE is not set");
    return -EINVAL;
  }
  double speed = 1.0;
  const char* s = getenv("VELORA_PCM_SPEED");
  if (s != NULL && s[0] != '\0') {
    speed = strtod(s, NULL);
    if (!(speed > 0.0) || speed > 100000.0) {
      SNDERR("pacedfile: bad VELORA_PCM_SPEED %s", s);
      return -EINVAL;
    }
  }
  const char* g = getenv("VELORA_PCM_GAPS");
  const char* no_pause = getenv("VELORA_PCM_NO_PAUSE");

  PacedPcm* p = calloc(1, sizeof(*p));
  if (p == NULL) return -ENOMEM;
  pthread_mutex_init(&p->lock, NULL);
  pthread_condattr_t cond_attr;
  pthread_condattr_init(&cond_attr);
  pthread_condattr_setclock(&cond_attr, CLOCK_MONOTONIC); /* the ticker's deadlines are monotonic */
  pthread_cond_init(&p->tick_cond, &cond_attr);
  pthread_condattr_destroy(&cond_attr);
  p->speed = speed;
  p->gaps = g != NULL && strcmp(g, "1") == 0;
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  p->file = fopen(path, "wb");
  if (p->timer_fd < 0 || p->file == NULL) {
    int err = -errno;
    SNDERR("pacedfile: cannot open %s", path);
    if (p->file != NULL) fclose(p->file);
    if (p->timer_fd >= 0) close(p->timer_fd);
    free(p);
    return err;
  }

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Velora paced capture PCM";
  p->io.callback = no_pause != NULL && strcmp(no_pause, "1") == 0 ? &pacedfile_callbacks : &pacedfile_pause_callbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;

  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    fclose(p->file);
    close(p->timer_fd);
    free(p);
    return err;
  }
  err = set_constraints(&p->io);
  if (err < 0) {
    snd_pcm_ioplug_delete(&p->io); /* calls pf_close, which frees p */
    return err;
  }
  p->ticker_started = pthread_create(&p->ticker, NULL, ticker_main, p) == 0;
  *pcmp = p->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(pacedfile);
