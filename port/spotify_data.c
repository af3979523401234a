/* strnlen */
#define _POSIX_C_SOURCE 200809L

#include "spotify_data.h"

#include <pthread.h>
#include <string.h>

spotify_c_data_t g_spotify_c_data;
spotify_data_t spotify_data;

/* Guards every field of every record, g_spotify_c_data and any other one. A leaf lock: taken
 * by each function below for one write or one copy, never while anything else is called. */
static pthread_mutex_t record_mutex = PTHREAD_MUTEX_INITIALIZER;

/* Copies at most cap - 1 bytes of text with its terminator; returns the stored length. Texts
 * are UTF-8: a text that does not fit is cut before the character that would be split, so
 * readers of the record never get part of a character. */
static size_t store_text(char* field, size_t cap, const char* text) {
  if (text == NULL) return 0;
  size_t n = strnlen(text, cap - 1);
  /* text[n] is a continuation byte: the character it belongs to started before n. */
  while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) n--;
  memcpy(field, text, n);
  field[n] = '\0';
  return n;
}

/* Clears every field except `valid`; the caller holds record_mutex. */
static void clear_locked(spotify_c_data_t* data) {
  uint8_t valid = data->valid;
  memset(data, 0, sizeof(*data));
  data->valid = valid;
}

void spotify_c_data_init(spotify_c_data_t* data) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  memset(data, 0, sizeof(*data));
  data->valid = 1;
  pthread_mutex_unlock(&record_mutex);
}

void spotify_c_data_clear(spotify_c_data_t* data) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  clear_locked(data);
  pthread_mutex_unlock(&record_mutex);
}

void spotify_c_data_set_current_track(spotify_c_data_t* data, const char* name, const char* artist,
                                      const char* album, int32_t duration_ms, const char* image_url,
                                      int32_t sample_rate, int32_t channels, uint8_t play_status,
                                      const char* format) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  if (!data->valid) {
    pthread_mutex_unlock(&record_mutex);
    return;
  }
  uint32_t position = data->position_ms;
  clear_locked(data);
  data->position_ms = position;
  data->play_status = play_status;
  data->name_len = (uint8_t)store_text(data->name, sizeof(data->name), name);
  data->artist_len = (uint8_t)store_text(data->artist, sizeof(data->artist), artist);
  data->album_len = (uint8_t)store_text(data->album, sizeof(data->album), album);
  data->image_url_len = (uint16_t)store_text(data->image_url, sizeof(data->image_url), image_url);
  data->format_len = (uint8_t)store_text(data->format, sizeof(data->format), format);
  data->duration_ms = duration_ms;
  data->sample_rate = sample_rate;
  data->channels = channels;
  pthread_mutex_unlock(&record_mutex);
}

void spotify_c_data_set_channels(spotify_c_data_t* data, int32_t channels) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  if (data->valid) data->channels = channels;
  pthread_mutex_unlock(&record_mutex);
}

void spotify_c_data_set_sample_rate(spotify_c_data_t* data, int32_t sample_rate) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  if (data->valid) data->sample_rate = sample_rate;
  pthread_mutex_unlock(&record_mutex);
}

spotify_c_data_t* spotify_c_data_get_current_track(spotify_c_data_t* data) {
  if (data == NULL) return NULL;
  pthread_mutex_lock(&record_mutex);
  int valid = data->valid;
  pthread_mutex_unlock(&record_mutex);
  return valid ? data : NULL;
}

int spotify_c_data_copy(const spotify_c_data_t* data, spotify_c_data_t* out) {
  if (out == NULL) return 0;
  if (data == NULL) {
    memset(out, 0, sizeof(*out));
    return 0;
  }
  pthread_mutex_lock(&record_mutex);
  *out = *data;
  pthread_mutex_unlock(&record_mutex);
  return out->valid ? 1 : 0;
}

void spotify_c_data_set_position(spotify_c_data_t* data, uint32_t position_ms) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  data->position_ms = position_ms;
  pthread_mutex_unlock(&record_mutex);
}

void spotify_c_data_set_play_status(spotify_c_data_t* data, uint8_t play_status) {
  if (data == NULL) return;
  pthread_mutex_lock(&record_mutex);
  data->play_status = play_status;
  pthread_mutex_unlock(&record_mutex);
}
