/*
 * The head of an Ogg stream: the pages that carry the codec's set-up packets.
 *
 * A stream can only be decoded from its head: a demuxer opened on bytes from the middle of a
 * file finds no codec set-up. To play a track from a later point, the track player writes the
 * head again, followed by the bytes from the estimated offset (the demuxer finds the next page
 * boundary by itself), so each stream the decoder opens is complete.
 */
#ifndef VELORA_OGG_PAGES_H
#define VELORA_OGG_PAGES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OGG_HEAD_MAX 65536u /* the longest head accepted, in bytes */

/* Length in bytes of the leading pages of `data` that carry no audio: the stream's first page
 * (marked as the beginning of a stream) and the pages after it of the same stream whose
 * granule position is 0, up to the first page with audio. Returns 0 when `data` does not
 * start with such a page, is malformed, or ends before the first page with audio begins (the
 * caller may try again with more bytes). */
size_t ogg_head_length(const uint8_t* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
