#include "ogg_pages.h"

#define PAGE_HEADER 27u

static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* Vorbis: the head is exactly the three set-up packets (identification, comment, set-up), the
 * last of which ends a page; one of them may span pages (whose granule position is then -1).
 * Other codecs: the pages with granule position 0. */
size_t ogg_head_length(const uint8_t* data, size_t length) {
  if (data == NULL) return 0;
  size_t at = 0;
  uint32_t serial = 0;
  int vorbis = 0;
  unsigned packets = 0; /* Vorbis packets ended so far */
  while (at < length && at < OGG_HEAD_MAX) {
    if (length - at < PAGE_HEADER) return 0;
    const uint8_t* page = data + at;
    if (page[0] != 'O' || page[1] != 'g' || page[2] != 'g' || page[3] != 'S' || page[4] != 0) return 0;
    const uint8_t type = page[5];
    int granule_zero = 1;
    for (int i = 6; i < 14; i++) granule_zero &= page[i] == 0;
    if (at == 0) {
      if (!(type & 0x02) || !granule_zero) return 0; /* not the beginning of a stream */
      serial = le32(page + 14);
      const size_t first = PAGE_HEADER + page[26];
      static const uint8_t id[7] = {0x01, 'v', 'o', 'r', 'b', 'i', 's'};
      vorbis = length - at >= first + sizeof(id);
      for (size_t i = 0; vorbis && i < sizeof(id); i++) vorbis = page[first + i] == id[i];
    } else if (le32(page + 14) != serial) {
      return 0; /* another logical stream in between: not a head we can repeat */
    } else if (!vorbis && !granule_zero) {
      return at; /* the first page with audio */
    }
    const size_t segments = page[26];
    if (length - at < PAGE_HEADER + segments) return 0;
    size_t body = 0;
    for (size_t i = 0; i < segments; i++) {
      body += page[PAGE_HEADER + i];
      if (page[PAGE_HEADER + i] < 255) packets++;
    }
    at += PAGE_HEADER + segments + body;
    if (vorbis && packets >= 3) return at <= length && packets == 3 ? at : 0;
  }
  return 0;
}
