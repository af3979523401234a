/* strnlen */
#define _POSIX_C_SOURCE 200809L

#include "spotify_data.h"

#include <string.h>

spotify_c_data_t g_spotify_c_data;
spotify_data_t spotify_data;

/* Copies at most cap - 1 bytes of text with its terminator; returns the stored length. */
static size_t store_text(char* field, size_t cap, const char* text) {
  if (text == NULL) return 0;
  size_t n = strnlen(text, cap - 1);
  memcpy(field, text, n);
  field[n] = '\0';
  return n;
}

void spotify_c_data_init(spotify_c_data_t* data) {
  if (data == NULL) return;
  memset(data, 0, sizeof(*data));
  data->valid = 1;
}

void spotify_c_data_clear(spotify_c_data_t* data) {
  if (data == NULL) return;
  uint8_t valid = data->valid;
  memset(data, 0, sizeof(*data));
  data->valid = valid;
}

void spotify_c_data_set_current_track(spotify_c_data_t* data, const char* name, const char* artist,
                                      const char* album, int32_t duration_ms, const char* image_url,
                                      int32_t sample_rate, int32_t channels, uint8_t play_status,
                                      const char* format) {
  if (data == NULL || !data->valid) return;
  uint32_t position = data->position_ms;
  spotify_c_data_clear(data);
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
}

spotify_c_data_t* spotify_c_data_get_current_track(spotify_c_data_t* data) {
  return (data != NULL && data->valid) ? data : NULL;
}
