#define _GNU_SOURCE /* pthread_setname_np */
#include "ffmpeg_player.h"
#include "heartbeat.h"
#include "log_level.h"

#include <alsa/asoundlib.h>
#include <errno.h>
#include <inttypes.h>
#include <math.h>
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "spotify_data.h"

#define IO_BUFFER_SIZE 4096
/* Conversion buffer, in frames: more than one decoded frame of any codec after resampling
 * (a 4096-sample Vorbis block from 22.05 kHz is ~8900 frames at 48 kHz). The resampler sizes its
 * own buffers after the output count asked for, so asking for more costs memory for nothing;
 * a frame that yields more is converted in several pieces. */
#define OUTPUT_FRAMES 16384
#define POSITION_EVERY_FRAMES 52 /* codec frames between updates of the record's position */
#define DRAIN_POLLS 200
#define DRAIN_POLL_US 50000
#define WRITE_FAILURES_MAX 3     /* failed device writes tolerated for one block */
#define ROOM_WAIT_MS 1000        /* longest wait for room in the device before looking again */
/* A pause, a resume, a skip (an abandoned stream) and a seek fade instead of cutting the
 * waveform, which is heard as a click: the sound fades out over FADE_FRAMES before the output
 * stops, and in over FADE_FRAMES when it starts again. A track that ends and the next one run
 * into each other unchanged. */
#define FADE_FRAMES (FFMPEG_OUTPUT_RATE * 5 / 1000) /* 5 ms */
/* To fade out, the device gives back the frames it has not played yet (snd_pcm_rewind), all
 * but these: it may be reading them already, and the fade must be written before it has
 * played them (a decoder thread held up longer on a loaded board lets it run dry). So the
 * sound ends REWIND_GUARD_FRAMES + FADE_FRAMES after the request, whatever the device held
 * (0.5 s). */
#define REWIND_GUARD_FRAMES (FFMPEG_OUTPUT_RATE * 10 / 1000) /* 10 ms */
/* Silence written after a fade-out, so that the device neither runs dry nor plays stale frames
 * before the decoder stops it; it is dropped with the device's queue. */
#define FADE_PAD_FRAMES (FFMPEG_OUTPUT_RATE * 40 / 1000) /* 40 ms */
#define FADE_WAIT_TURNS 100 /* bound on the waits for a fade-out to play */
/* The volume is applied as frames go to the device, on a copy of at most this many frames:
 * the history and the frames kept over a pause stay at full scale, so a volume changed while
 * paused applies to the whole of what is heard after the resume. */
#define SCALED_FRAMES 4096

/* ---- process-wide state; each mutex guards only the fields listed with it ----
 * The mutexes and conditions are static and never destroyed: the control functions are called
 * from other threads before, during and after the life of a decoder thread, which may also be
 * started again.
 *
 * Lock order: life_mutex → pause_mutex → {seek_state.mutex, time_mutex, the ring's mutex, the
 * current-track record's mutex}; volume_mutex and heard_mutex are leaves. ffmpeg_next_stream holds pause_mutex
 * while it resets the ring and sets the new stream's seek and clock, so the decoder sees all
 * of it or none. No lock is held across ALSA or FFmpeg calls. */

/* Guards is_running, is_paused (and the play status written with them), drop_pending and the
 * failed-stream mark; the decoder thread waits on pause_cond while paused. */
static pthread_mutex_t pause_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t pause_cond = PTHREAD_COND_INITIALIZER;
static int is_running;
static int is_paused;
/* Set by ffmpeg_close, cleared by ffmpeg_start: the decoder was stopped on purpose (the player
 * or the process is shutting down) rather than ending by itself. */
static int closed_on_purpose;
/* A stream was abandoned: the audio the device holds of it is dropped as soon as the decoder
 * notices the new stream. */
static int drop_pending;
/* The stream of ring epoch failed_epoch could not be decoded. */
static int stream_failed;
static uint32_t failed_epoch;

/* Guards current_volume. */
static pthread_mutex_t volume_mutex = PTHREAD_MUTEX_INITIALIZER;
static int current_volume = 100;

/* A seek target for the stream of one ring epoch. */
static struct {
  pthread_mutex_t mutex; /* guards target_sec, requested and epoch */
  double target_sec;
  int requested;
  uint32_t epoch;
} seek_state = {PTHREAD_MUTEX_INITIALIZER, 0.0, 0, 0};

/* The clock of the current stream and the skip-to target. clock_epoch is the ring epoch the
 * clock counts for: a new stream sets it, and the decoder advances the clock only for frames
 * of that stream. */
static pthread_mutex_t time_mutex = PTHREAD_MUTEX_INITIALIZER;
static double current_play_time_sec;
static uint32_t clock_epoch;
static int64_t start_time_ts; /* seek target in microseconds */
static int is_seeking;

/* Set by the decoder thread while a stream is open, cleared when it ends; read by any thread. */
static atomic_int g_decoder_ready;
/* The channel count of the stream opened last; written by the decoder thread, read by any. */
static atomic_int g_stream_channels;
/* The sample rate (Hz) of the stream opened last; written by the decoder thread, read by any. */
static atomic_int g_stream_sample_rate;
/* When the device will have played what it was given (monotonic µs), estimated from the frames
 * written and the output rate: the track player waits for it at the end of a list, so the last
 * track's tail is heard before the player goes idle. 0 when the device holds nothing (or holds
 * it for a pause). Kept in µs: whole ms per write would lose up to a ms a write, and the
 * estimate would run ahead of the device by a few percent. Written by the decoder thread only. */
static _Atomic uint64_t g_output_end_us;

static uint64_t monotonic_us(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

/* `frames` more went to the device: they end after what it holds already, or from now on when
 * it had run dry. */
static void output_extended(snd_pcm_uframes_t frames) {
  const uint64_t now = monotonic_us();
  uint64_t end = atomic_load(&g_output_end_us);
  if (end < now) end = now;
  atomic_store(&g_output_end_us, end + (uint64_t)frames * 1000000u / FFMPEG_OUTPUT_RATE);
}

/* Which stream the listener hears. A stream's first frames go to the device while it still
 * holds the end of the stream before (a track that ends runs into the next one): they are heard
 * only once the device has played what it held. The decoder thread notes, at the first write
 * of each stream, when that will be (`next_at_us`, from the frames the device holds); any
 * thread asks ffmpeg_stream_heard. While a pause holds the output the moment is unknown
 * (`next_at_us` UINT64_MAX) and the time that was left (`next_left_us`) is kept; the resume sets
 * it again from then on. heard_mutex guards every field of `heard`; a leaf lock (taken alone,
 * never across an ALSA call). */
static pthread_mutex_t heard_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct {
  int any;             /* a stream has been heard */
  uint32_t epoch;      /* the ring epoch of the stream heard last */
  int next;            /* a stream reached the device but is not heard yet */
  uint32_t next_epoch; /* its ring epoch */
  uint64_t next_at_us; /* when its first frame is heard (monotonic); UINT64_MAX while held */
  uint64_t next_left_us;
} heard;

/* Under heard_mutex: the stream waiting for its first sound is heard once its time has come. */
static void heard_update_locked(uint64_t now_us) {
  if (heard.next && heard.next_at_us <= now_us) {
    heard.any = 1;
    heard.epoch = heard.next_epoch;
    heard.next = 0;
  }
}

/* Decoder thread: the first frame of the stream of `epoch` went to the device, behind
 * `queued_frames` frames it had not played yet. */
static void heard_stream_reaches_device(uint32_t epoch, uint64_t queued_frames) {
  const uint64_t now = monotonic_us();
  pthread_mutex_lock(&heard_mutex);
  heard_update_locked(now);
  heard.next = 1;
  heard.next_epoch = epoch;
  heard.next_at_us = now + queued_frames * 1000000u / FFMPEG_OUTPUT_RATE;
  pthread_mutex_unlock(&heard_mutex);
}

/* Decoder thread: a pause holds the output (1), or it plays again (0). */
static void heard_output_held(int held) {
  const uint64_t now = monotonic_us();
  pthread_mutex_lock(&heard_mutex);
  heard_update_locked(now);
  if (heard.next) {
    if (held && heard.next_at_us != UINT64_MAX) {
      heard.next_left_us = heard.next_at_us - now;
      heard.next_at_us = UINT64_MAX;
    } else if (!held && heard.next_at_us == UINT64_MAX) {
      heard.next_at_us = now + heard.next_left_us;
    }
  }
  pthread_mutex_unlock(&heard_mutex);
}

/* Decoder thread: the device dropped what it held; a stream not heard yet never will be. */
static void heard_output_dropped(void) {
  pthread_mutex_lock(&heard_mutex);
  heard_update_locked(monotonic_us());
  heard.next = 0;
  pthread_mutex_unlock(&heard_mutex);
}

/* Wakes the decoder while it waits for room in the device (a pause, a new stream, close).
 * Created once, lives as long as the process; written by any thread, read by the decoder. */
static int wake_fd = -1;
static pthread_once_t wake_once = PTHREAD_ONCE_INIT;

/* The decoder thread itself: started by ffmpeg_start, joined by ffmpeg_close or by the next
 * ffmpeg_start. */
/* Guards decoder_thread and decoder_thread_started; held across the join of the thread
 * (the decoder thread itself never takes it). */
static pthread_mutex_t life_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_t decoder_thread;
static int decoder_thread_started;

/* Everything the decoder thread opens: one stream at a time, and the device for all of them. */
typedef struct Decoder {
  /* the stream: opened for one ring epoch, closed when the ring moves on */
  uint32_t epoch;
  AVIOContext* io;
  AVFormatContext* format;
  AVCodecContext* codec;
  SwrContext* swr;
  int stream_index;
  /* what the resampler was built for */
  AVChannelLayout in_layout;
  int in_rate;
  int in_format;
  /* the device: opened for the first stream, with its channel layout; later streams are
   * converted to it */
  AVChannelLayout out_layout;
  int out_channels;
  snd_pcm_t* pcm;
  /* How a pause holds the output. The device gives back the frames it has not played (all but
   * REWIND_GUARD_FRAMES), the first of them are written again faded out, and once they have
   * played the device is stopped; the rest is written again on resume, faded in, so nothing
   * is lost or repeated. `history` keeps the last `buffer_frames` frames written (before the volume is applied): the frames
   * given back are taken from it. A device that cannot give frames back (snd_pcm_rewindable
   * says 0: a rate converter in the way) pauses in place when it can (HOLD_PAUSED), or is
   * stopped after its unplayed frames were copied from the history; those transitions cut. */
  int can_pause;
  enum { REWIND_UNKNOWN, REWIND_WORKS, REWIND_NONE } rewind;
  enum { HOLD_NONE, HOLD_PAUSED, HOLD_STOPPED } hold;
  snd_pcm_uframes_t buffer_frames;
  int16_t* history;           /* buffer_frames frames, a ring indexed by written % buffer_frames */
  uint64_t written;           /* frames the device accepted since it was opened (less those given back) */
  int16_t* held;              /* HOLD_STOPPED: the frames to write again on resume */
  snd_pcm_uframes_t held_frames;
  int16_t* shaped;            /* FADE_FRAMES frames being faded (or FADE_PAD_FRAMES of silence) */
  int16_t* scaled;            /* SCALED_FRAMES frames at the volume, as handed to the device */
  int fade_in_at;             /* step of the fade-in of the next frames written; FADE_FRAMES: none */
  int sounded;                /* frames of the stream of `sounded_epoch` went to the device */
  uint32_t sounded_epoch;
  AVPacket* packet;
  AVFrame* frame;
  int16_t* out;
  unsigned decoded_frames;
} Decoder;

/* How playing a stream ended. */
enum { PLAY_CLOSED, PLAY_NEXT, PLAY_ENDED, PLAY_FAILED };

static int running(void) {
  pthread_mutex_lock(&pause_mutex);
  int r = is_running;
  pthread_mutex_unlock(&pause_mutex);
  return r;
}

static void make_wake_fd(void) { wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

static void wake_decoder(void) {
  pthread_once(&wake_once, make_wake_fd);
  if (wake_fd >= 0) {
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof(one));
    (void)r; /* a full counter wakes the decoder just as well */
  }
}

/* 1 once the ring has moved on from the stream being played. */
static int stream_left(const Decoder* d) { return rb_epoch(&rb) != d->epoch; }

/* ---- small helpers with C linkage ---- */

void apply_volume(int16_t* samples, int frames, int channels, int volume) {
  if (samples == NULL || frames <= 0 || channels <= 0 || volume >= 100) return;
  size_t n = (size_t)frames * (size_t)channels;
  if (volume <= 0) {
    memset(samples, 0, n * sizeof(int16_t));
    return;
  }
  for (size_t i = 0; i < n; i++) samples[i] = (int16_t)(volume * (int)samples[i] / 100);
}

/* The device starts by itself once its buffer is full; a track (or the end of one) shorter
 * than that would wait for more data that may never come: with nothing left to read, the
 * device is started with what it holds. */
static void start_if_starved(snd_pcm_t* pcm) {
  if (pcm == NULL || snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) return;
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(pcm, &delay) == 0 && delay > 0) snd_pcm_start(pcm);
}

int avio_read_packet(void* opaque, uint8_t* buffer, int size) {
  if (size <= 0) return 0;
  size_t n = rb_read((ByteRing*)opaque, buffer, (size_t)size);
  return n == 0 ? AVERROR_EOF : (int)n;
}

/* The decoder's read callback: the bytes of its own stream only. An empty ring may mean the
 * data of a track (or a short one) has ended: the device is then started with what it holds. */
static int read_stream(void* opaque, uint8_t* buffer, int size) {
  Decoder* d = opaque;
  if (size <= 0) return 0;
  if (rb_count(&rb) == 0) start_if_starved(d->pcm);
  size_t n = rb_read_epoch(&rb, buffer, (size_t)size, d->epoch);
  return n == 0 ? AVERROR_EOF : (int)n;
}

/* ---- opening and closing a stream ---- */

static void free_stream(Decoder* d) {
  swr_free(&d->swr);
  av_channel_layout_uninit(&d->in_layout);
  avcodec_free_context(&d->codec);
  avformat_close_input(&d->format); /* leaves the custom I/O context alone */
  if (d->io != NULL) {
    av_freep(&d->io->buffer); /* FFmpeg may have replaced the buffer we gave it */
    avio_context_free(&d->io);
  }
  d->stream_index = -1;
}

/* (Re)builds the resampler for input frames of this layout, format and rate; the output
 * (S16 interleaved, 48000 Hz, the device's layout) never changes. */
static int build_resampler(Decoder* d, const AVChannelLayout* in_layout, int in_format, int in_rate) {
  swr_free(&d->swr);
  av_channel_layout_uninit(&d->in_layout);
  if (av_channel_layout_copy(&d->in_layout, in_layout) < 0) return -1;
  d->in_format = in_format;
  d->in_rate = in_rate;
  if (swr_alloc_set_opts2(&d->swr, &d->out_layout, AV_SAMPLE_FMT_S16, FFMPEG_OUTPUT_RATE, &d->in_layout,
                          (enum AVSampleFormat)in_format, in_rate, 0, NULL) < 0) {
    swr_free(&d->swr);
    return -1;
  }
  /* A mono track is one centre channel to the resampler, which by default spreads it over
   * left and right at -3 dB: on a stereo device it would play quieter than a stereo track made
   * at the same level. Both channels carry it whole. */
  static const double mono_to_stereo[2] = {1.0, 1.0};
  if (in_layout->nb_channels == 1 && d->out_layout.nb_channels == 2 &&
      swr_set_matrix(d->swr, mono_to_stereo, 1) < 0) {
    swr_free(&d->swr);
    return -1;
  }
  if (swr_init(d->swr) < 0) {
    swr_free(&d->swr);
    return -1;
  }
  return 0;
}

/* Opens the stream of ring epoch d->epoch; the first one also fixes the device's layout. */
static int init_ffmpeg_player(Decoder* d) {
  uint8_t* io_buffer = av_malloc(IO_BUFFER_SIZE);
  if (io_buffer == NULL) return -1;
  d->io = avio_alloc_context(io_buffer, IO_BUFFER_SIZE, 0, d, read_stream, NULL, NULL);
  if (d->io == NULL) {
    av_free(io_buffer);
    return -1;
  }
  d->format = avformat_alloc_context();
  if (d->format == NULL) return -1;
  d->format->pb = d->io;
  d->format->flags |= AVFMT_FLAG_CUSTOM_IO;

  if (avformat_open_input(&d->format, "dummy_url", NULL, NULL) < 0) {
    if (!stream_left(d)) fprintf(stderr, "无法打开输入流\n");
    return -1;
  }
  if (avformat_find_stream_info(d->format, NULL) < 0) {
    if (!stream_left(d)) fprintf(stderr, "无法获取流信息\n");
    return -1;
  }
  d->stream_index = -1;
  for (unsigned i = 0; i < d->format->nb_streams; i++) {
    if (d->format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      d->stream_index = (int)i;
      break;
    }
  }
  if (d->stream_index < 0) return -1;

  const AVCodecParameters* par = d->format->streams[d->stream_index]->codecpar;
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (codec == NULL) return -1;
  d->codec = avcodec_alloc_context3(codec);
  if (d->codec == NULL || avcodec_parameters_to_context(d->codec, par) < 0 ||
      avcodec_open2(d->codec, codec, NULL) < 0) {
    return -1;
  }
  if (d->codec->ch_layout.nb_channels < 1 || d->codec->sample_rate < 1) return -1;

  if (d->pcm == NULL) {
    av_channel_layout_uninit(&d->out_layout);
    if (av_channel_layout_copy(&d->out_layout, &d->codec->ch_layout) < 0) return -1;
    d->out_channels = d->out_layout.nb_channels;
  }
  return build_resampler(d, &d->codec->ch_layout, d->codec->sample_fmt, d->codec->sample_rate);
}

static int open_pcm(Decoder* d) {
  int err = snd_pcm_open(&d->pcm, FFMPEG_PCM_DEVICE, SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    d->pcm = NULL;
    fprintf(stderr, "无法打开 ALSA 设备\n");
    fprintf(stderr, "[Player] %s: %s\n", FFMPEG_PCM_DEVICE, snd_strerror(err));
    return -1;
  }
  err = snd_pcm_set_params(d->pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           (unsigned)d->out_channels, FFMPEG_OUTPUT_RATE, 1, 500000);
  if (err < 0) {
    fprintf(stderr, "[Player] %s: cannot play %d channels at %d Hz: %s\n", FFMPEG_PCM_DEVICE,
            d->out_channels, FFMPEG_OUTPUT_RATE, snd_strerror(err));
    return -1;
  }
  snd_pcm_prepare(d->pcm);
  /* Writes never block: the decoder waits for room itself, so that a pause, a new stream or
   * close reaches it at once (wake_decoder). */
  snd_pcm_nonblock(d->pcm, 1);

  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  d->can_pause = snd_pcm_hw_params_current(d->pcm, hw) == 0 && snd_pcm_hw_params_can_pause(hw);
  snd_pcm_uframes_t period = 0;
  if (snd_pcm_get_params(d->pcm, &d->buffer_frames, &period) < 0 || d->buffer_frames == 0) {
    d->buffer_frames = FFMPEG_OUTPUT_RATE / 2;
  }
  size_t samples = (size_t)d->buffer_frames * (size_t)d->out_channels;
  d->history = av_calloc(samples, sizeof(int16_t));
  d->held = av_calloc(samples, sizeof(int16_t));
  d->shaped = av_calloc((size_t)FADE_PAD_FRAMES * (size_t)d->out_channels, sizeof(int16_t));
  d->scaled = av_calloc((size_t)SCALED_FRAMES * (size_t)d->out_channels, sizeof(int16_t));
  if (d->history == NULL || d->held == NULL || d->shaped == NULL || d->scaled == NULL) return -1;
  d->fade_in_at = FADE_FRAMES;
  return 0;
}

static void print_stream_info(const Decoder* d) {
  if (!velora_log_enabled(VELORA_LEVEL_DEBUG)) return;
  const AVCodecContext* c = d->codec;
  char layout[128] = "unknown";
  av_channel_layout_describe(&c->ch_layout, layout, sizeof(layout));
  const char* sample_format = av_get_sample_fmt_name(c->sample_fmt);
  int64_t bit_rate = c->bit_rate;
  puts("\n========== 音频流详细信息 ==========");
  printf(" 编解码器       : %s\n", c->codec != NULL ? c->codec->name : "unknown");
  printf(" 采样率         : %d Hz\n", c->sample_rate);
  printf(" 声道数         : %d\n", c->ch_layout.nb_channels);
  printf(" 声道布局       : %s\n", layout);
  printf(" 原始采样格式   : %s\n", sample_format != NULL ? sample_format : "unknown");
  puts(" 目标输出格式   : S16_LE (ALSA 标准交错格式)");
  printf(" 比特率         : %" PRId64 " bps (%.1f kbps) ->> (%.2f Bytes)\n", bit_rate, bit_rate / 1000.0,
         bit_rate / 8.0);
  printf(" 每帧采样数     : %d\n", c->frame_size);
  printf("======================================\n");
}

/* ---- playing ---- */

/* The gain of step k (0..FADE_FRAMES-1) of a fade-in: a raised cosine from just above 0 to just
 * below 1, so that neither end of the fade is a step. A fade-out runs it backwards. */
static float fade_gain(int k) {
  return 0.5f - 0.5f * cosf((float)M_PI * (float)(k + 1) / (float)(FADE_FRAMES + 1));
}

static void scale_frame(int16_t* s, int channels, float gain) {
  for (int c = 0; c < channels; c++) s[c] = (int16_t)lrintf((float)s[c] * gain);
}

/* Copies frames into the history ring (the last buffer_frames frames written). */
static void remember(Decoder* d, const int16_t* data, snd_pcm_uframes_t frames) {
  const size_t ch = (size_t)d->out_channels;
  if (frames > d->buffer_frames) {
    data += (size_t)(frames - d->buffer_frames) * ch;
    d->written += frames - d->buffer_frames;
    frames = d->buffer_frames;
  }
  while (frames > 0) {
    snd_pcm_uframes_t at = (snd_pcm_uframes_t)(d->written % d->buffer_frames);
    snd_pcm_uframes_t n = d->buffer_frames - at < frames ? d->buffer_frames - at : frames;
    memcpy(d->history + (size_t)at * ch, data, (size_t)n * ch * sizeof(int16_t));
    data += (size_t)n * ch;
    d->written += n;
    frames -= n;
  }
}

/* Waits until the device has room for more frames, or until a control request (a pause, a
 * new stream, close) wakes the decoder; ROOM_WAIT_MS at most. */
static void wait_for_room(Decoder* d) {
  pthread_once(&wake_once, make_wake_fd);
  struct pollfd fds[9];
  int n = snd_pcm_poll_descriptors(d->pcm, fds, 8);
  if (n < 0) n = 0;
  fds[n].fd = wake_fd;
  fds[n].events = POLLIN;
  fds[n].revents = 0;
  if (poll(fds, (nfds_t)n + 1, ROOM_WAIT_MS) <= 0) return;
  if (n > 0) {
    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(d->pcm, fds, (unsigned)n, &revents); /* also clears the device's wake-up */
  }
  if (fds[n].revents & POLLIN) {
    uint64_t count;
    ssize_t r = read(wake_fd, &count, sizeof(count));
    (void)r; /* the state is looked at again in any case */
  }
}

/* Hands frames to the device; a failed write is recovered (underrun, suspend) and the rest
 * of the block written again, so that nothing is lost. A full device is not a failure: the
 * caller waits for room. Returns the frames not written. */
static snd_pcm_uframes_t write_frames(Decoder* d, const int16_t* data, snd_pcm_uframes_t frames, int* failures) {
  snd_pcm_uframes_t n = frames;
  if (d->fade_in_at < FADE_FRAMES) {
    /* The first frames after a silence the decoder made: faded in, on a copy. */
    if (n > (snd_pcm_uframes_t)(FADE_FRAMES - d->fade_in_at)) n = (snd_pcm_uframes_t)(FADE_FRAMES - d->fade_in_at);
    memcpy(d->shaped, data, (size_t)n * (size_t)d->out_channels * sizeof(int16_t));
    for (snd_pcm_uframes_t k = 0; k < n; k++) {
      scale_frame(d->shaped + (size_t)k * (size_t)d->out_channels, d->out_channels, fade_gain(d->fade_in_at + (int)k));
    }
    data = d->shaped;
  }
  pthread_mutex_lock(&volume_mutex);
  int volume = current_volume;
  pthread_mutex_unlock(&volume_mutex);
  const int16_t* out = data;
  if (volume < 100) {
    if (n > SCALED_FRAMES) n = SCALED_FRAMES;
    memcpy(d->scaled, data, (size_t)n * (size_t)d->out_channels * sizeof(int16_t));
    apply_volume(d->scaled, (int)n, d->out_channels, volume);
    out = d->scaled;
  }
  snd_pcm_sframes_t written = snd_pcm_writei(d->pcm, out, n);
  if (written > 0) {
    remember(d, data, (snd_pcm_uframes_t)written);
    output_extended((snd_pcm_uframes_t)written);
    if (d->fade_in_at < FADE_FRAMES) d->fade_in_at += (int)written;
    return frames - (snd_pcm_uframes_t)written;
  }
  if (written == -EAGAIN) {
    /* Full: a device that was never started starts now, else the room comes with time. */
    if (snd_pcm_state(d->pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(d->pcm);
    wait_for_room(d);
    return frames;
  }
  if (++*failures > WRITE_FAILURES_MAX) {
    fprintf(stderr, "[Player] ALSA write failed %d times, %lu frames dropped\n", *failures - 1, (unsigned long)frames);
    return 0;
  }
  if (written < 0) {
    int err = snd_pcm_recover(d->pcm, (int)written, 0);
    if (err < 0) {
      fprintf(stderr, "[Player] ALSA write failed: %s, %lu frames dropped\n", snd_strerror(err), (unsigned long)frames);
      return 0;
    }
  }
  return frames;
}

/* Frames the device holds that it has not played yet (0 when it is not playing). */
static snd_pcm_sframes_t device_queued(Decoder* d) {
  snd_pcm_state_t state = snd_pcm_state(d->pcm);
  if (state != SND_PCM_STATE_RUNNING && state != SND_PCM_STATE_PREPARED) return 0;
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(d->pcm, &delay) < 0 || delay < 0) return 0;
  return delay;
}

/* Writes all of the frames (the device has room: it has just given frames back); a close ends
 * it. */
static void write_all(Decoder* d, const int16_t* data, snd_pcm_uframes_t frames) {
  int failures = 0;
  for (int turns = 0; frames > 0 && turns < FADE_WAIT_TURNS && running(); turns++) {
    snd_pcm_uframes_t rest = write_frames(d, data, frames, &failures);
    data += (size_t)(frames - rest) * (size_t)d->out_channels;
    frames = rest;
  }
}

/* Waits until the device has played all but `left` of the frames it holds (a close, and a
 * device that stops playing, end it). */
static void wait_until_played(Decoder* d, snd_pcm_sframes_t left) {
  pthread_once(&wake_once, make_wake_fd);
  for (int turns = 0; turns < FADE_WAIT_TURNS && running(); turns++) {
    snd_pcm_sframes_t queued = device_queued(d);
    if (queued <= left || snd_pcm_state(d->pcm) != SND_PCM_STATE_RUNNING) return;
    struct pollfd fd = {wake_fd, POLLIN, 0};
    if (poll(&fd, 1, (int)((queued - left) * 1000 / FFMPEG_OUTPUT_RATE) + 1) > 0) {
      uint64_t count;
      ssize_t r = read(wake_fd, &count, sizeof(count));
      (void)r; /* the caller looks at the state again afterwards */
    }
  }
}

/* Ends the sound of a playing device without a click. The device gives back the frames it has
 * not played, all but REWIND_GUARD_FRAMES; the first FADE_FRAMES of them are written again
 * faded out, then silence, and once the fade has played the device is stopped (its queue
 * dropped). A device that holds no more than the guard plays it out before it stops. The frames given back after the fade are left in `held` (`held_frames`); the next
 * frames written fade in. Returns 0, or -1 (nothing done) when the device cannot give frames
 * back. */
static int fade_out_and_stop(Decoder* d) {
  const size_t ch = (size_t)d->out_channels;
  d->held_frames = 0;
  snd_pcm_sframes_t queued = device_queued(d); /* also brings the device's pointer up to date */
  snd_pcm_sframes_t back = queued - REWIND_GUARD_FRAMES;
  if (back > (snd_pcm_sframes_t)d->buffer_frames) back = (snd_pcm_sframes_t)d->buffer_frames;
  if (back > (snd_pcm_sframes_t)d->written) back = (snd_pcm_sframes_t)d->written;
  if (back > 0) {
    snd_pcm_sframes_t can = snd_pcm_rewindable(d->pcm);
    if (can <= 0) {
      if (d->rewind != REWIND_NONE) {
        fprintf(stderr, "[Player] the device cannot give back queued frames: pause, skip and seek cut the sound\n");
      }
      d->rewind = REWIND_NONE;
      return -1;
    }
    if (back > can) back = can;
    snd_pcm_sframes_t given = snd_pcm_rewind(d->pcm, (snd_pcm_uframes_t)back);
    if (given > 0) {
      if (d->rewind == REWIND_UNKNOWN) {
        VELORA_INFO_PRINTF("[Player] transitions fade (%d ms): the device gives back its unplayed frames\n",
               FADE_FRAMES * 1000 / FFMPEG_OUTPUT_RATE);
      }
      d->rewind = REWIND_WORKS;
      /* The frames given back, oldest first, from the history. */
      if (given > back) given = back;
      d->written -= (uint64_t)given;
      for (snd_pcm_uframes_t i = 0; i < (snd_pcm_uframes_t)given;) {
        snd_pcm_uframes_t at = (snd_pcm_uframes_t)((d->written + i) % d->buffer_frames);
        snd_pcm_uframes_t n = d->buffer_frames - at;
        if (n > (snd_pcm_uframes_t)given - i) n = (snd_pcm_uframes_t)given - i;
        memcpy(d->held + (size_t)i * ch, d->history + (size_t)at * ch, (size_t)n * ch * sizeof(int16_t));
        i += n;
      }
      /* The first of them again, faded out (a shorter fade takes evenly spaced steps of the
       * curve), right after the guard frames; then silence until the device is stopped. */
      snd_pcm_uframes_t fade = given < FADE_FRAMES ? (snd_pcm_uframes_t)given : FADE_FRAMES;
      memcpy(d->shaped, d->held, (size_t)fade * ch * sizeof(int16_t));
      for (snd_pcm_uframes_t k = 0; k < fade; k++) {
        int step = (int)(k * FADE_FRAMES / fade);
        scale_frame(d->shaped + (size_t)k * ch, d->out_channels, fade_gain(FADE_FRAMES - 1 - step));
      }
      d->fade_in_at = FADE_FRAMES; /* the fade-out goes on from what was written, as written */
      write_all(d, d->shaped, fade);
      d->held_frames = (snd_pcm_uframes_t)given - fade;
      memmove(d->held, d->held + (size_t)fade * ch, (size_t)d->held_frames * ch * sizeof(int16_t));
    }
  }
  /* Whatever the device still holds plays out (nothing given back: a device about to run dry),
   * then silence; the device is stopped once all but the silence has played. */
  d->fade_in_at = FADE_FRAMES;
  memset(d->shaped, 0, (size_t)FADE_PAD_FRAMES * ch * sizeof(int16_t));
  write_all(d, d->shaped, FADE_PAD_FRAMES);
  wait_until_played(d, FADE_PAD_FRAMES);
  snd_pcm_drop(d->pcm);
  snd_pcm_prepare(d->pcm);
  d->fade_in_at = 0;
  return 0;
}

/* Holds the output for a pause: the sound fades out and the frames the device had not played
 * are kept; on a device that cannot give frames back, it pauses where it is, or (without pause
 * support) stops after the frames it has not played yet were kept. */
static void hold_output(Decoder* d) {
  atomic_store(&g_output_end_us, 0);
  if (d->hold != HOLD_NONE) return; /* still held from the stream before */
  if (snd_pcm_state(d->pcm) != SND_PCM_STATE_RUNNING) return; /* not sounding: nothing to hold */
  heard_output_held(1);
  if (d->rewind != REWIND_NONE && fade_out_and_stop(d) == 0) {
    d->hold = HOLD_STOPPED;
    return;
  }
  if (d->can_pause && snd_pcm_pause(d->pcm, 1) == 0) {
    d->hold = HOLD_PAUSED;
    return;
  }
  snd_pcm_sframes_t delay = 0;
  if (snd_pcm_delay(d->pcm, &delay) < 0 || delay < 0) delay = 0;
  snd_pcm_uframes_t keep = (snd_pcm_uframes_t)delay;
  if (keep > d->buffer_frames) keep = d->buffer_frames;
  if (keep > d->written) keep = (snd_pcm_uframes_t)d->written;
  const size_t ch = (size_t)d->out_channels;
  uint64_t from = d->written - keep;
  for (snd_pcm_uframes_t i = 0; i < keep;) {
    snd_pcm_uframes_t at = (snd_pcm_uframes_t)((from + i) % d->buffer_frames);
    snd_pcm_uframes_t n = d->buffer_frames - at < keep - i ? d->buffer_frames - at : keep - i;
    memcpy(d->held + (size_t)i * ch, d->history + (size_t)at * ch, (size_t)n * ch * sizeof(int16_t));
    i += n;
  }
  d->held_frames = keep;
  snd_pcm_drop(d->pcm);
  d->hold = HOLD_STOPPED;
  d->fade_in_at = 0;
}

/* Drops whatever the device holds (queued, paused or kept for a resume); what is sounding fades
 * out first, and the next stream fades in. */
static void discard_output(Decoder* d) {
  atomic_store(&g_output_end_us, 0);
  if (d->pcm == NULL) return;
  VELORA_INFO_PUTS("[Player] output of an abandoned stream dropped");
  if (d->hold == HOLD_NONE && snd_pcm_state(d->pcm) == SND_PCM_STATE_RUNNING && d->rewind != REWIND_NONE) {
    fade_out_and_stop(d); /* on a device that cannot give frames back, the drop below cuts */
  }
  snd_pcm_drop(d->pcm);
  snd_pcm_prepare(d->pcm);
  d->hold = HOLD_NONE;
  d->held_frames = 0;
  d->fade_in_at = 0;
  heard_output_dropped();
  d->sounded = 0;
}

/* Ends the hold of a pause: the device goes on from where it stopped (the kept frames fade in). */
static void release_output(Decoder* d) {
  if (d->hold == HOLD_PAUSED && snd_pcm_pause(d->pcm, 0) < 0) {
    snd_pcm_drop(d->pcm); /* cannot resume in place: start over with what comes next */
    snd_pcm_prepare(d->pcm);
    heard_output_dropped();
    d->sounded = 0;
  } else if (d->hold == HOLD_STOPPED) {
    snd_pcm_prepare(d->pcm);
    const int16_t* p = d->held;
    snd_pcm_uframes_t left = d->held_frames;
    int failures = 0;
    while (left > 0 && running()) {
      snd_pcm_uframes_t rest = write_frames(d, p, left, &failures);
      p += (size_t)(left - rest) * (size_t)d->out_channels;
      left = rest;
    }
    d->held_frames = 0;
  }
  d->hold = HOLD_NONE;
  heard_output_held(0);
}

/* Takes a request to drop an abandoned stream's output and applies it. */
static void take_drop_request(Decoder* d) {
  pthread_mutex_lock(&pause_mutex);
  int drop = drop_pending;
  drop_pending = 0;
  pthread_mutex_unlock(&pause_mutex);
  if (drop) discard_output(d);
}

/* Waits while paused, the output held. Returns 1 to go on, 0 once the decoder is closed, -1
 * when the stream was left meanwhile (the output of an abandoned one dropped). */
static int wait_while_paused(Decoder* d) {
  pthread_mutex_lock(&pause_mutex);
  if (!is_paused || !is_running) {
    int r = is_running;
    pthread_mutex_unlock(&pause_mutex);
    if (r && d->hold != HOLD_NONE) release_output(d); /* a hold the stream before left behind */
    return r;
  }
  pthread_mutex_unlock(&pause_mutex);
  hold_output(d);
  pthread_mutex_lock(&pause_mutex);
  while (is_paused && is_running && !drop_pending && rb_epoch(&rb) == d->epoch) {
    velora_heartbeat_waiting(); /* paused: as long as the controller wants */
    pthread_cond_wait(&pause_cond, &pause_mutex);
  }
  velora_heartbeat();
  int still_running = is_running;
  int left = rb_epoch(&rb) != d->epoch;
  int drop = drop_pending;
  drop_pending = 0;
  pthread_mutex_unlock(&pause_mutex);
  if (!still_running) return 0;
  if (drop) {
    discard_output(d);
  } else if (!left) {
    VELORA_INFO_PUTS("[Player] 已恢复...");
    release_output(d);
  }
  /* A stream left without a drop keeps its hold: the next stream resumes it or plays after it. */
  return left ? -1 : 1;
}

/* Plays frames; a pause that arrives meanwhile holds the output between two writes. Returns
 * 1 when all were played, 0 once the decoder is closed, -1 when the stream was left (none of
 * its remaining frames is played). */
static int write_pcm(Decoder* d, const int16_t* data, snd_pcm_uframes_t frames) {
  int failures = 0;
  while (frames > 0) {
    int r = wait_while_paused(d);
    if (r <= 0) return r;
    if (stream_left(d)) return -1;
    /* The stream's first frames: heard once the device has played what it holds before them. */
    const int first = !d->sounded || d->sounded_epoch != d->epoch;
    const snd_pcm_sframes_t queued = first ? device_queued(d) : 0;
    snd_pcm_uframes_t rest = write_frames(d, data, frames, &failures);
    if (first && rest < frames) {
      heard_stream_reaches_device(d->epoch, (uint64_t)queued);
      d->sounded = 1;
      d->sounded_epoch = d->epoch;
    }
    data += (size_t)(frames - rest) * (size_t)d->out_channels;
    frames = rest;
  }
  return 1;
}

/* Sends one packet (NULL: end of stream) and plays every frame the codec gives back.
 * `clocked`: advance the playback clock and the record's position. Returns as write_pcm. */
static int decode_and_play(Decoder* d, const AVPacket* packet, int clocked) {
  if (avcodec_send_packet(d->codec, packet) < 0) return 1; /* bad packet: FFmpeg logged it */
  while (avcodec_receive_frame(d->codec, d->frame) == 0) {
    AVFrame* f = d->frame;
    d->decoded_frames++;
    if (f->ch_layout.nb_channels < 1 || f->sample_rate < 1) {
      av_frame_unref(f);
      continue;
    }
    if (f->sample_rate != d->in_rate || f->format != d->in_format ||
        av_channel_layout_compare(&f->ch_layout, &d->in_layout) != 0) {
      /* Another layout or rate within the stream: convert it to what the device plays. */
      VELORA_INFO_PRINTF("[Player] stream format changed to %d Hz, %d channels: resampler rebuilt\n", f->sample_rate,
             f->ch_layout.nb_channels);
      if (build_resampler(d, &f->ch_layout, f->format, f->sample_rate) < 0) {
        fprintf(stderr, "[Player] cannot convert %d Hz, %d channels: frame dropped\n", f->sample_rate,
                f->ch_layout.nb_channels);
        av_frame_unref(f);
        continue;
      }
    }
    const uint8_t** const in = (const uint8_t**)f->extended_data;
    int in_frames = f->nb_samples;
    for (;;) {
      uint8_t* out = (uint8_t*)d->out;
      int n = swr_convert(d->swr, &out, OUTPUT_FRAMES, in, in_frames);
      /* What did not fit is held by the resampler; the next pieces are taken with no new
       * input (a NULL input would flush its filter as at the end of a stream). */
      in_frames = 0;
      if (n < 1) break;


      if (clocked) {
        pthread_mutex_lock(&time_mutex);
        int ours = clock_epoch == d->epoch;
        if (ours) current_play_time_sec += (double)n / FFMPEG_OUTPUT_RATE;
        double now = current_play_time_sec;
        pthread_mutex_unlock(&time_mutex);
        if (ours && d->decoded_frames % POSITION_EVERY_FRAMES == 0) {
          spotify_c_data_set_position(&g_spotify_c_data, (uint32_t)(now * 1000.0));
        }
      }
      int r = write_pcm(d, d->out, (snd_pcm_uframes_t)n);
      if (r <= 0) {
        av_frame_unref(f);
        return r;
      }
      if (n < OUTPUT_FRAMES) break;
    }
    av_frame_unref(f);
  }
  return 1;
}

/* Takes a seek request for this stream: from here on packets before the target are skipped. */
static void take_seek_request(Decoder* d) {
  pthread_mutex_lock(&seek_state.mutex);
  int requested = seek_state.requested && seek_state.epoch == d->epoch;
  double target = seek_state.target_sec;
  if (requested) seek_state.requested = 0;
  pthread_mutex_unlock(&seek_state.mutex);
  if (!requested) return;

  pthread_mutex_lock(&time_mutex);
  double now = current_play_time_sec;
  pthread_mutex_unlock(&time_mutex);
  if (target < now - 2.0) {
    VELORA_INFO_PRINTF("[Player] 请求快退到 %.2f 秒，正在重置播放位置...\n", target);
  } else {
    VELORA_INFO_PRINTF("[Player] 请求快进到 %.2f 秒，正在跳过数据...\n", target);
  }
  pthread_mutex_lock(&time_mutex);
  start_time_ts = (int64_t)(target * 1000000.0);
  is_seeking = 1;
  if (clock_epoch == d->epoch) current_play_time_sec = target;
  pthread_mutex_unlock(&time_mutex);
  avcodec_flush_buffers(d->codec);
}

/* 1 when the packet lies before the seek target and must be skipped. */
static int skip_for_seek(const Decoder* d, const AVPacket* p) {
  pthread_mutex_lock(&time_mutex);
  int seeking = is_seeking;
  int64_t target = start_time_ts;
  pthread_mutex_unlock(&time_mutex);
  if (!seeking) return 0;

  int64_t ts = p->pts != AV_NOPTS_VALUE ? p->pts : p->dts;
  if (ts != AV_NOPTS_VALUE) {
    int64_t us = av_rescale_q(ts, d->format->streams[d->stream_index]->time_base, AV_TIME_BASE_Q);
    if (us < target) return 1;
    VELORA_INFO_PUTS("[Player] 已到达目标时间，开始解码播放...");
  }
  pthread_mutex_lock(&time_mutex);
  is_seeking = 0;
  pthread_mutex_unlock(&time_mutex);
  return 0;
}

/* Plays the open stream until it ends: PLAY_CLOSED (ffmpeg_close), PLAY_NEXT (the ring moved
 * on to another stream), PLAY_ENDED (the end of a finished ring), PLAY_FAILED (the stream
 * cannot be read further). */
static int play(Decoder* d) {
  for (;;) {
    velora_heartbeat();
    AVPacket* p = d->packet;
    take_seek_request(d);
    int got = av_read_frame(d->format, p);
    if (!running()) {
      if (got >= 0) av_packet_unref(p);
      return PLAY_CLOSED;
    }
    if (got < 0) {
      if (stream_left(d)) return PLAY_NEXT;
      if (got == AVERROR_EOF && rb_is_finished(&rb)) {
        decode_and_play(d, NULL, 0); /* what the codec still holds */
        return PLAY_ENDED;
      }
      fprintf(stderr, "[Player] the stream cannot be read further: %s\n", av_err2str(got));
      return PLAY_FAILED;
    }

    int w = wait_while_paused(d);
    if (w <= 0) {
      av_packet_unref(p);
      return w == 0 ? PLAY_CLOSED : PLAY_NEXT;
    }
    if (p->stream_index != d->stream_index || skip_for_seek(d, p)) {
      av_packet_unref(p);
      continue;
    }
    w = decode_and_play(d, p, 1);
    av_packet_unref(p);
    if (w <= 0) return w == 0 ? PLAY_CLOSED : PLAY_NEXT;
  }
}

/* A stream that cannot be decoded: marked as failed, its bytes dropped until the ring moves
 * on, ends, or is closed. */
static void drop_failed_stream(Decoder* d) {
  pthread_mutex_lock(&pause_mutex);
  stream_failed = 1;
  failed_epoch = d->epoch;
  pthread_mutex_unlock(&pause_mutex);
  fprintf(stderr, "[Player] the stream cannot be decoded: its bytes are dropped until the next one\n");
  uint8_t scratch[IO_BUFFER_SIZE];
  while (rb_read_epoch(&rb, scratch, sizeof(scratch), d->epoch) > 0) {
  }
}

/* After a stream that could not be decoded: its bytes are dropped until the ring moves on
 * (1: go on with the next stream), or until the data ends or the decoder is closed (0). */
static int next_after_failure(Decoder* d) {
  if (!rb_is_finished(&rb)) drop_failed_stream(d);
  if (!running()) return 0;
  if (stream_left(d)) return 1;
  VELORA_INFO_PUTS("[Player] 数据流已结束，放弃重试");
  return 0;
}

/* The clock of a new stream: at its seek target when one was set for it, else at 0. */
static void begin_clock(const Decoder* d) {
  pthread_mutex_lock(&time_mutex);
  if (clock_epoch != d->epoch) {
    clock_epoch = d->epoch;
    current_play_time_sec = 0;
  }
  is_seeking = 0;
  start_time_ts = 0;
  pthread_mutex_unlock(&time_mutex);
}

static void* decoder_thread_function(void* arg) {
  (void)arg;
  /* Its own name, so that profiles and per-thread figures tell it from the track player. */
  pthread_setname_np(pthread_self(), "decoder");
  velora_heartbeat_bind(VELORA_THREAD_DECODER);
  Decoder d;
  memset(&d, 0, sizeof(d));
  d.stream_index = -1;
  int ended_by_itself = 0;
  int streams = 0;

  while (running()) {
    d.epoch = rb_epoch(&rb);
    if (streams > 0) VELORA_DEBUG_PUTS("[Player] FFmpeg 解码器已 flush"); /* the previous stream's state is gone */
    take_drop_request(&d);
    int opened = init_ffmpeg_player(&d) == 0;
    streams++;
    if (!running()) break;
    if (!opened) {
      free_stream(&d);
      if (stream_left(&d)) continue; /* the ring moved on during the open: the next stream */
      if (next_after_failure(&d)) continue;
      break;
    }

    atomic_store(&g_decoder_ready, 1);
    if (d.pcm == NULL) {
      if (open_pcm(&d) != 0) break;
      d.packet = av_packet_alloc();
      d.frame = av_frame_alloc();
      d.out = av_malloc_array((size_t)OUTPUT_FRAMES * (size_t)d.out_channels, sizeof(int16_t));
      if (d.packet == NULL || d.frame == NULL || d.out == NULL) break;
    }
    if (d.codec->bit_rate > 0) rb_set_bit_rate(&rb, d.codec->bit_rate);
    /* The track's own format (a mono file says 1), whatever the device was opened with. */
    atomic_store(&g_stream_channels, d.codec->ch_layout.nb_channels);
    atomic_store(&g_stream_sample_rate, d.codec->sample_rate);
    spotify_c_data_set_channels(&g_spotify_c_data, d.codec->ch_layout.nb_channels);
    spotify_c_data_set_sample_rate(&g_spotify_c_data, d.codec->sample_rate);
    print_stream_info(&d);
    begin_clock(&d);
    VELORA_INFO_PUTS("[Player] 开始播放...");
    int how = play(&d);
    free_stream(&d);
    if (how == PLAY_ENDED) {
      ended_by_itself = 1;
      break;
    }
    if (how == PLAY_CLOSED || (how == PLAY_FAILED && !next_after_failure(&d))) break;
  }

  pthread_mutex_lock(&pause_mutex);
  is_running = 0;
  pthread_mutex_unlock(&pause_mutex);
  atomic_store(&g_decoder_ready, 0);
  rb_close(&rb); /* nobody reads the ring any more: let waiting writers go */
  VELORA_INFO_PUTS("[Player] 清理资源...");
  av_freep(&d.out);
  av_freep(&d.history);
  av_freep(&d.held);
  av_freep(&d.shaped);
  av_freep(&d.scaled);
  av_frame_free(&d.frame);
  av_packet_free(&d.packet);
  if (d.pcm != NULL) {
    /* At the end of the data the device plays what it holds; when closed it stops at once. */
    if (ended_by_itself) {
      snd_pcm_nonblock(d.pcm, 0);
      snd_pcm_drain(d.pcm);
    } else {
      snd_pcm_drop(d.pcm);
    }
    snd_pcm_close(d.pcm);
    d.pcm = NULL;
  }
  free_stream(&d);
  av_channel_layout_uninit(&d.out_layout);
  VELORA_INFO_PUTS("[Player] 退出。");
  velora_heartbeat_unbind();
  return NULL;
}

/* ---- control functions ---- */

void ffmpeg_start(void) {
  pthread_mutex_lock(&life_mutex);
  if (decoder_thread_started) {
    if (running()) {
      pthread_mutex_unlock(&life_mutex);
      VELORA_INFO_PUTS("[Player] decoder already running");
      return;
    }
    pthread_join(decoder_thread, NULL); /* the previous one has ended or is ending */
    decoder_thread_started = 0;
  }

  av_log_set_level(AV_LOG_ERROR);
  pthread_once(&wake_once, make_wake_fd);
  pthread_mutex_lock(&pause_mutex);
  rb_open(&rb);
  uint32_t epoch = rb_epoch(&rb);
  is_running = 1;
  is_paused = 0;
  closed_on_purpose = 0;
  drop_pending = 0;
  stream_failed = 0;
  pthread_mutex_lock(&seek_state.mutex);
  seek_state.requested = 0;
  pthread_mutex_unlock(&seek_state.mutex);
  pthread_mutex_lock(&time_mutex);
  clock_epoch = epoch;
  current_play_time_sec = 0;
  is_seeking = 0;
  start_time_ts = 0;
  pthread_mutex_unlock(&time_mutex);
  pthread_mutex_unlock(&pause_mutex);
  /* The new thread opens the device afresh: nothing of a stream before is still to be heard. */
  pthread_mutex_lock(&heard_mutex);
  heard.next = 0;
  pthread_mutex_unlock(&heard_mutex);

  int err = pthread_create(&decoder_thread, NULL, decoder_thread_function, NULL);
  if (err != 0) {
    errno = err;
    perror("[主线程] pthread_create 失败");
    exit(1);
  }
  decoder_thread_started = 1;
  pthread_mutex_unlock(&life_mutex);
}

size_t ffmpeg_read_data(const void* data, size_t size, size_t count) {
  if (data == NULL || size == 0 || count == 0) return 0;
  if (count > SIZE_MAX / size) return 0;
  size_t total = size * count;
  /* Large blocks go in pieces: one write must fit into the ring as a whole. */
  const size_t piece = RB_SIZE / 4;
  const uint8_t* p = data;
  size_t done = 0;
  while (done < total) {
    size_t n = total - done < piece ? total - done : piece;
    if (rb_write(&rb, p + done, n) != n) break;
    done += n;
  }
  return done;
}

void ffmpeg_pause(void) {
  pthread_mutex_lock(&pause_mutex);
  if (is_running && !is_paused) {
    is_paused = 1;
    spotify_c_data_set_play_status(&g_spotify_c_data, SPOTIFY_PLAY_STATUS_PAUSED);
    VELORA_INFO_PUTS("[Player] 暂停播放...");
  }
  pthread_mutex_unlock(&pause_mutex);
  wake_decoder();
}

void ffmpeg_resume(void) {
  pthread_mutex_lock(&pause_mutex);
  if (is_running && is_paused) {
    is_paused = 0;
    pthread_cond_signal(&pause_cond);
    spotify_c_data_set_play_status(&g_spotify_c_data, SPOTIFY_PLAY_STATUS_PLAYING);
    VELORA_INFO_PUTS("[Player] 恢复播放...");
  }
  pthread_mutex_unlock(&pause_mutex);
}

void ffmpeg_next_stream(int drop_output, double start_seconds) {
  pthread_mutex_lock(&pause_mutex);
  uint32_t epoch = rb_reset(&rb);
  if (drop_output && is_running) drop_pending = 1;
  pthread_mutex_lock(&seek_state.mutex);
  seek_state.requested = start_seconds >= 0.0;
  seek_state.target_sec = start_seconds >= 0.0 ? start_seconds : 0.0;
  seek_state.epoch = epoch;
  pthread_mutex_unlock(&seek_state.mutex);
  pthread_mutex_lock(&time_mutex);
  clock_epoch = epoch;
  current_play_time_sec = start_seconds >= 0.0 ? start_seconds : 0.0;
  pthread_mutex_unlock(&time_mutex);
  pthread_cond_broadcast(&pause_cond); /* a paused decoder drops what it holds at once */
  pthread_mutex_unlock(&pause_mutex);
  wake_decoder();
}

int ffmpeg_stream_failed(void) {
  pthread_mutex_lock(&pause_mutex);
  int failed = stream_failed && failed_epoch == rb_epoch(&rb);
  pthread_mutex_unlock(&pause_mutex);
  return failed;
}

void ffmpeg_set_volume(int volume) {
  int percent = (int)((float)volume / 65535.0f * 100.0f);
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  pthread_mutex_lock(&volume_mutex);
  current_volume = percent;
  pthread_mutex_unlock(&volume_mutex);
  VELORA_INFO_PRINTF("[Player] 音量设置为: %d%%\n", percent);
}

void ffmpeg_seek(double seconds) {
  if (!(seconds >= 0.0)) seconds = 0.0; /* negative or NaN */
  uint32_t epoch = rb_epoch(&rb);
  pthread_mutex_lock(&seek_state.mutex);
  seek_state.target_sec = seconds;
  seek_state.requested = 1;
  seek_state.epoch = epoch;
  VELORA_INFO_PRINTF("[Player] 请求到 %.2f秒\n", seconds);
  pthread_mutex_unlock(&seek_state.mutex);
}

void ffmpeg_drain(void) {
  VELORA_INFO_PUTS("[Player] 开始排空缓冲区...");
  for (int i = 0; i < DRAIN_POLLS; i++) {
    if (rb_is_finished(&rb) || rb_count(&rb) == 0) break;
    usleep(DRAIN_POLL_US);
  }
  VELORA_INFO_PRINTF("[Player] 缓冲区排空完成，剩余: %zu 字节\n", rb_count(&rb));
}

uint64_t ffmpeg_get_playback_time_ms(void) {
  pthread_mutex_lock(&time_mutex);
  double t = current_play_time_sec;
  pthread_mutex_unlock(&time_mutex);
  return t > 0.0 ? (uint64_t)(t * 1000.0) : 0;
}

void ffmpeg_close(void) {
  pthread_mutex_lock(&pause_mutex);
  is_running = 0;
  is_paused = 0;
  closed_on_purpose = 1;
  pthread_cond_broadcast(&pause_cond);
  pthread_mutex_unlock(&pause_mutex);
  rb_close(&rb);
  wake_decoder();

  pthread_mutex_lock(&life_mutex);
  if (decoder_thread_started) {
    pthread_join(decoder_thread, NULL);
    decoder_thread_started = 0;
  }
  pthread_mutex_unlock(&life_mutex);
}

int ffmpeg_is_running(void) { return running(); }

uint64_t ffmpeg_output_ends_in_ms(void) {
  const uint64_t end = atomic_load(&g_output_end_us);
  const uint64_t now = monotonic_us();
  return end > now ? (end - now + 999u) / 1000u : 0;
}

int ffmpeg_stream_heard(uint32_t epoch) {
  pthread_mutex_lock(&pause_mutex);
  const int paused = is_paused;
  pthread_mutex_unlock(&pause_mutex);
  const uint64_t now = monotonic_us();
  const uint64_t output_end = atomic_load(&g_output_end_us);
  pthread_mutex_lock(&heard_mutex);
  heard_update_locked(now);
  /* Epochs only grow (a wrap would take 2^31 streams). */
  int r = heard.any && (int32_t)(heard.epoch - epoch) >= 0;
  /* Nothing of it has reached the device yet (its data is late), but the device has played
   * everything of the streams before it: those are over for the listener. */
  const int reached = heard.next && (int32_t)(heard.next_epoch - epoch) >= 0;
  if (!r && !reached && !paused && output_end <= now) r = 1;
  pthread_mutex_unlock(&heard_mutex);
  return r;
}

int ffmpeg_was_closed(void) {
  pthread_mutex_lock(&pause_mutex);
  int closed = closed_on_purpose;
  pthread_mutex_unlock(&pause_mutex);
  return closed;
}

int ffmpeg_decoder_ready(void) { return atomic_load(&g_decoder_ready); }

int ffmpeg_stream_channels(void) { return atomic_load(&g_stream_channels); }

int ffmpeg_stream_sample_rate(void) { return atomic_load(&g_stream_sample_rate); }
