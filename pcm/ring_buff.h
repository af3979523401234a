/*
 * Byte ring between the track player (writer) and the decoder thread (reader).
 *
 * One process-wide instance, `rb`, carries the decrypted track files back to back to the
 * FFmpeg decoder. The writer blocks while the ring lacks room for a whole write, the reader
 * blocks while it is empty, so the track player is paced by the sound device.
 *
 * Two end conditions:
 *  - `finished`: no more data will come for the current stream; a reader that finds the ring
 *    empty returns 0 at once (FFmpeg then sees end of file). Cleared by rb_reset().
 *  - `closed`: nothing will ever read the ring again (the decoder thread has ended or is being
 *    closed). Readers and writers return 0 at once instead of waiting for each other forever.
 *    Only rb_open() clears it, when a new decoder thread is about to start.
 *
 * Every reset starts a new stream: `epoch` counts them. A reader bound to an epoch
 * (rb_read_epoch) gets 0 once the ring has moved on, so nothing written before a reset is
 * ever mixed with what is written after it.
 */
#ifndef VELORA_RING_BUFF_H
#define VELORA_RING_BUFF_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RB_SIZE 262144u /* 0x40000 bytes: about 13 s of 160 kbit/s audio */
#define RB_DEFAULT_BIT_RATE 160000

typedef struct ByteRing {
  /* RB_SIZE bytes. `rb`'s storage is a separate zero-initialised array, so it lives in .bss
   * rather than in the binary's data (the struct itself has non-zero initialisers);
   * rb_init allocates it for other rings. */
  uint8_t* buffer;
  uint32_t readPos;  /* modulo RB_SIZE */
  uint32_t writePos; /* modulo RB_SIZE */
  uint32_t count;    /* bytes held */
  /* Guards every other field. A leaf lock: nothing else is taken while it is held (the
   * decoder's life_mutex may be held around it). */
  pthread_mutex_t mutex;
  pthread_cond_t notFull;  /* writers wait here */
  pthread_cond_t notEmpty; /* the reader waits here */
  int finished;
  int closed;
  int readersWaiting; /* readers blocked on an empty ring */
  uint32_t epoch;     /* the stream the held bytes belong to; advanced by each reset */
  /* Bits per second of the open stream (RB_DEFAULT_BIT_RATE until the decoder has opened
   * one). Used to estimate byte offsets for seeks. */
  int64_t bitRate;
} ByteRing;

/* The ring between the track player and the decoder. Statically initialised; its mutex and
 * conditions live as long as the process. */
extern ByteRing rb;

/* Initialises a ring that is not in use yet (its storage and sync objects included); returns 0,
 * or -1 when its storage cannot be allocated. rb_destroy releases it. Not for `rb`, which is
 * ready from the start. */
__attribute__((warn_unused_result)) int rb_init(ByteRing* ring);
void rb_destroy(ByteRing* ring);

/* Empties the ring and clears `finished` and `closed`; bitRate back to its default. Used
 * before a decoder thread starts. Wakes every waiter. */
void rb_open(ByteRing* ring);

/* Drops the held bytes, clears `finished` and starts a new epoch (between tracks and on
 * seeks). `closed` stays. Wakes every waiter. Returns the new epoch. */
uint32_t rb_reset(ByteRing* ring);

/* The epoch of the bytes written from now on. */
uint32_t rb_epoch(ByteRing* ring);

/* No more data for the current stream: the reader drains what is held, then gets 0. Writers
 * that wait for room return 0. */
void rb_finish(ByteRing* ring);

/* Nothing will read the ring any more: waiting readers and writers return 0 at once. */
void rb_close(ByteRing* ring);

/* Writes all `length` bytes or nothing. Waits while the ring lacks room. Returns `length`, or
 * 0 when the ring is finished or closed, or when `length` exceeds RB_SIZE (such a write could
 * never fit; one error line is printed). */
size_t rb_write(ByteRing* ring, const uint8_t* data, size_t length);

/* Reads up to `length` bytes. Waits while the ring is empty; returns 0 at once on an empty
 * ring that is finished or closed. */
size_t rb_read(ByteRing* ring, uint8_t* destination, size_t length);

/* As rb_read, for a reader of the stream of `epoch`: returns 0 at once (and takes nothing)
 * once the ring has moved on to another epoch, also while waiting for data. */
size_t rb_read_epoch(ByteRing* ring, uint8_t* destination, size_t length, uint32_t epoch);

/* Bytes held right now. */
size_t rb_count(ByteRing* ring);

/* 1 while a reader waits for data: the decoder has played everything it was given. */
int rb_reader_waiting(ByteRing* ring);

/* 1 when the ring is finished or closed. */
int rb_is_finished(ByteRing* ring);

int64_t rb_bit_rate(ByteRing* ring);
void rb_set_bit_rate(ByteRing* ring, int64_t bitRate);

#ifdef __cplusplus
}
#endif

#endif
