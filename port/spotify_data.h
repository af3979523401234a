/*
 * Current-track record: what is playing, in fixed-size fields, for the board's controller.
 * One instance, g_spotify_c_data. The main thread writes the texts, the decoder thread writes
 * `position_ms` and `play_status`, the controller bridge reads it. Every function here takes
 * the module's record lock (a leaf: held only while a record is written or copied), so a
 * reader on another thread takes a copy with spotify_c_data_copy and never sees a track
 * change half done. Threads other than the writers do not read a shared record's fields
 * directly.
 */
#ifndef VELORA_SPOTIFY_DATA_H
#define VELORA_SPOTIFY_DATA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPOTIFY_PLAY_STATUS_STOPPED 0
#define SPOTIFY_PLAY_STATUS_PLAYING 1
#define SPOTIFY_PLAY_STATUS_PAUSED 2

typedef struct spotify_c_data {
  uint8_t play_status; /* 0 stopped or unset, 1 playing, 2 paused */
  uint8_t name_len;
  uint8_t artist_len;
  uint8_t album_len;
  uint16_t image_url_len;
  uint8_t format_len;
  char name[128];
  char artist[128];
  char album[128];
  char image_url[512];
  char format[32];
  uint32_t position_ms; /* playback position, written by the decoder */
  int32_t duration_ms;
  int32_t sample_rate;
  int32_t channels;
  uint8_t valid; /* 1 once the record was initialised */
} spotify_c_data_t;

extern spotify_c_data_t g_spotify_c_data;

/* Clears the whole record and marks it valid. A null record is ignored. */
void spotify_c_data_init(spotify_c_data_t* data);
/* Replaces the track (texts cut to their fields: 127, 511 for the URL, 31 for the format; null
 * texts stay empty), keeping the position the decoder wrote. Does nothing on a record that
 * is null or was never initialised. */
void spotify_c_data_set_current_track(spotify_c_data_t* data, const char* name, const char* artist,
                                      const char* album, int32_t duration_ms, const char* image_url,
                                      int32_t sample_rate, int32_t channels, uint8_t play_status,
                                      const char* format);
/* The record if it is valid, else null (for the thread that writes it). */
spotify_c_data_t* spotify_c_data_get_current_track(spotify_c_data_t* data);
/* Copies the record into *out as one consistent state; 1 if it is valid, else 0 (and *out
 * holds the invalid record). A null record copies as all zeros. */
int spotify_c_data_copy(const spotify_c_data_t* data, spotify_c_data_t* out);
/* Clears every field except `valid` (playback stopped). */
void spotify_c_data_clear(spotify_c_data_t* data);
/* The decoder's writes: the playback position and the play status. They apply whether or not
 * the record was initialised. A null record is ignored. */
void spotify_c_data_set_position(spotify_c_data_t* data, uint32_t position_ms);
/* The channel count of the stream being decoded (the decoder sets it when it opens one). */
void spotify_c_data_set_channels(spotify_c_data_t* data, int32_t channels);
/* The sample rate of the stream being decoded (the decoder sets it when it opens one). */
void spotify_c_data_set_sample_rate(spotify_c_data_t* data, int32_t sample_rate);
void spotify_c_data_set_play_status(spotify_c_data_t* data, uint8_t play_status);

/* Module record of the supervision loop: the track name it saw last. */
typedef struct spotify_data {
  char last_track_name[128];
} spotify_data_t;

extern spotify_data_t spotify_data;

#ifdef __cplusplus
}
#endif

#endif
