/*
 * Decoder back end: one decoder thread reads the byte ring `rb` (ring_buff.h) through FFmpeg,
 * decodes the first audio stream, converts it to signed 16-bit interleaved PCM at 48000 Hz
 * with the stream's channel count, scales it by the volume and plays it on the ALSA device
 * "plughw:0,0". The state is process-wide: one decoder per process.
 *
 * Each stream written into the ring (a track, or a track again from a later point after a
 * seek) is opened afresh: the track player ends one with ffmpeg_next_stream, and nothing read
 * before that call is ever played after it. The sound device stays open across streams.
 * A stream that cannot be decoded ends only that stream: its bytes are dropped until the next
 * one, and ffmpeg_stream_failed() says so.
 *
 * It also keeps `position_ms` and `play_status` of the current-track record
 * (spotify_data.h) up to date.
 */
#ifndef VELORA_FFMPEG_PLAYER_H
#define VELORA_FFMPEG_PLAYER_H

#include <stddef.h>
#include <stdint.h>

#include "ring_buff.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FFMPEG_PCM_DEVICE "plughw:0,0"
#define FFMPEG_OUTPUT_RATE 48000

/* Starts the decoder thread (the ring is emptied first). If a decoder thread is still
 * running, prints a line and leaves it alone. Ends the process if no thread can be created. */
void ffmpeg_start(void);

/* Writes size x count bytes of the track file into the ring, waiting while it is full.
 * Returns the bytes written: size x count, or 0 once the decoder is closed or the ring
 * finished. */
size_t ffmpeg_read_data(const void* data, size_t size, size_t count);

/* The decoder stops before its next packet or write and the output holds where it is: the
 * device gives back the frames it has not played, the sound fades out (5 ms) within 15 ms,
 * and the frames given back are kept (a device that cannot give frames back pauses in place,
 * or is stopped with its unplayed frames kept); play_status 2. */
void ffmpeg_pause(void);
/* The held output goes on from where it stopped, fading in, nothing lost or repeated;
 * play_status 1. */
void ffmpeg_resume(void);

/* Ends the stream being played: the ring is emptied, and the bytes written from now on form a
 * new stream that the decoder opens afresh; nothing read before the call is played after it.
 * `drop_output`: the audio the device still holds (queued, or held by a pause) goes too (an
 * abandoned track, a seek): what sounds fades out, and the new stream fades in; otherwise it
 * plays out and the new stream follows it unchanged, gapless (a track that ended). `start_seconds` >= 0:
 * the new stream is played from that time on (its packets before it are skipped and the clock
 * starts there); negative: from its start, the clock at 0. */
void ffmpeg_next_stream(int drop_output, double start_seconds);

/* 1 when the stream now being written could not be decoded (its bytes are being dropped). */
int ffmpeg_stream_failed(void);

/* Volume on the 0..65535 scale; the decoder uses it as a percentage 0..100. */
void ffmpeg_set_volume(int volume);

/* Skips the packets before `seconds` in the current stream (negative targets count as 0); the
 * bytes keep coming in order, nothing is reset. */
void ffmpeg_seek(double seconds);

/* Waits (10 s at most) until the decoder has taken every byte out of the ring. */
void ffmpeg_drain(void);

/* Playback time of the current stream in ms (decoded and handed to the device). */
uint64_t ffmpeg_get_playback_time_ms(void);

/* Stops the decoder thread and waits until it has ended. Waiting writers return. */
void ffmpeg_close(void);

/* 1 while the decoder thread runs (it ends on ffmpeg_close, at the end of a finished ring, or
 * when the sound device cannot be opened). */
int ffmpeg_is_running(void);

/* About how long the device needs to play what it was given (0 when it holds nothing, or
 * holds it paused). */
uint64_t ffmpeg_output_ends_in_ms(void);

/* 1 once the listener has heard the first sound of the stream of ring epoch `epoch`, or of a
 * later one, or (while not paused) has heard the end of everything before it and nothing of it
 * reached the device yet (its data comes late). A stream's first frames follow what the device
 * still holds of the stream before (a track that ended runs into the next one); they are heard
 * when the device has played that, by the frames it held when they were written. A pause holds
 * that moment back by as long as it lasts; output dropped (a skip, a seek) leaves a stream that
 * was not heard yet unheard. */
int ffmpeg_stream_heard(uint32_t epoch);

/* 1 when the decoder was stopped by ffmpeg_close (and not started since): it did not end by
 * itself, and must not be started again behind the back of whoever closed it. */
int ffmpeg_was_closed(void);

/* The channel count of the stream being decoded, or of the last one (0 before the first). */
int ffmpeg_stream_channels(void);

/* The sample rate (Hz) of the stream being decoded, or of the last one (0 before the first);
 * the device plays every stream at FFMPEG_OUTPUT_RATE. */
int ffmpeg_stream_sample_rate(void);

/* 1 while a stream is open and being decoded. */
int ffmpeg_decoder_ready(void);

/* Scales frames x channels samples by volume percent: 0 is silence, 100 or more leaves them. */
void apply_volume(int16_t* samples, int frames, int channels, int volume);

/* FFmpeg read callback over a ByteRing (opaque): rb_read, 0 mapped to AVERROR_EOF. */
int avio_read_packet(void* opaque, uint8_t* buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
