/*
 * Copies bytes through a fixed circular buffer between threads, with one mutex and two condition
 * variables doing all the pacing. Writers wait for room and readers for bytes; each copy moves a
 * position and `count` under the lock, then wakes the other side. Resetting, finishing or closing
 * changes the flags under the same lock and wakes every waiter, so each wait loop rechecks its
 * condition and can leave.
 */
#include "ring_buff.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint8_t rb_storage[RB_SIZE];

ByteRing rb = {
    .buffer = rb_storage,
    .mutex = PTHREAD_MUTEX_INITIALIZER,
    .notFull = PTHREAD_COND_INITIALIZER,
    .notEmpty = PTHREAD_COND_INITIALIZER,
    .bitRate = RB_DEFAULT_BIT_RATE,
};

int rb_init(ByteRing* ring) {
  ring->buffer = malloc(RB_SIZE);
  if (ring->buffer == NULL) return -1;
  ring->readPos = 0;
  ring->writePos = 0;
  ring->count = 0;
  ring->finished = 0;
  ring->closed = 0;
  ring->readersWaiting = 0;
  ring->epoch = 0;
  ring->bitRate = RB_DEFAULT_BIT_RATE;
  pthread_mutex_init(&ring->mutex, NULL);
  pthread_cond_init(&ring->notFull, NULL);
  pthread_cond_init(&ring->notEmpty, NULL);
  return 0;
}

/* No thread may hold the mutex or wait on either condition when this runs, since destroying them
   in use is undefined. */
void rb_destroy(ByteRing* ring) {
  pthread_cond_destroy(&ring->notEmpty);
  pthread_cond_destroy(&ring->notFull);
  pthread_mutex_destroy(&ring->mutex);
  free(ring->buffer);
  ring->buffer = NULL;
}

static void wake_all(ByteRing* ring) {
  pthread_cond_broadcast(&ring->notFull);
  pthread_cond_broadcast(&ring->notEmpty);
}

/* Drops everything buffered and the end-of-data mark and starts a new epoch; the caller holds
 * the mutex. */
static void empty_locked(ByteRing* ring) {
  /* The epoch moves in the same locked step that drops the bytes, so a reader never sees the new
     stream's data under the old number. */
  ring->epoch++;
  ring->readPos = 0;
  ring->writePos = 0;
  ring->count = 0;
  ring->finished = 0;
  wake_all(ring);
}

void rb_open(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  ring->closed = 0;
  ring->bitRate = RB_DEFAULT_BIT_RATE;
  empty_locked(ring);
  pthread_mutex_unlock(&ring->mutex);
}

uint32_t rb_reset(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  empty_locked(ring);
  /* Taken before unlocking: after it, another reset could advance the epoch and the caller would
     get a number that is not its own. */
  uint32_t epoch = ring->epoch;
  pthread_mutex_unlock(&ring->mutex);
  return epoch;
}

uint32_t rb_epoch(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  uint32_t epoch = ring->epoch;
  pthread_mutex_unlock(&ring->mutex);
  return epoch;
}

void rb_finish(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  ring->finished = 1;
  wake_all(ring);
  pthread_mutex_unlock(&ring->mutex);
}

void rb_close(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  ring->finished = 1;
  ring->closed = 1;
  wake_all(ring);
  pthread_mutex_unlock(&ring->mutex);
}

size_t rb_write(ByteRing* ring, const uint8_t* data, size_t length) {
  if (length == 0) return 0;
  /* Without this check the wait below could never end, as even an empty ring lacks the room. It
     also bounds `count + length` to twice RB_SIZE, so the sum cannot overflow. */
  if (length > RB_SIZE) {
    fprintf(stderr, "[Player] rb_write: %zu bytes can never fit into the %u-byte ring, dropped\n", length,
            RB_SIZE);
    return 0;
  }
  pthread_mutex_lock(&ring->mutex);
  while (ring->count + length > RB_SIZE && !ring->finished && !ring->closed) {
    pthread_cond_wait(&ring->notFull, &ring->mutex);
  }
  /* Checked again because the wait also ends on these flags, possibly with no room for the copy. */
  if (ring->finished || ring->closed) {
    pthread_mutex_unlock(&ring->mutex);
    return 0;
  }
  /* The copy is split at the end of the storage. With writePos 262000 and length 500, 144 bytes go
     to the end, 356 to the start, and writePos becomes 356. */
  size_t first = RB_SIZE - ring->writePos;
  if (first > length) first = length;
  memcpy(ring->buffer + ring->writePos, data, first);
  memcpy(ring->buffer, data + first, length - first);
  ring->writePos = (uint32_t)((ring->writePos + length) % RB_SIZE);
  ring->count += (uint32_t)length;
  pthread_cond_signal(&ring->notEmpty);
  pthread_mutex_unlock(&ring->mutex);
  return length;
}

/* The reader's side of rb_read and rb_read_epoch; `any` ignores the epoch. */
static size_t read_locked(ByteRing* ring, uint8_t* destination, size_t length, uint32_t epoch, int any) {
  if (length == 0) return 0;
  pthread_mutex_lock(&ring->mutex);
  while (ring->count == 0 && !ring->finished && !ring->closed && (any || ring->epoch == epoch)) {
    ring->readersWaiting++;
    pthread_cond_wait(&ring->notEmpty, &ring->mutex);
    ring->readersWaiting--;
  }
  /* Tested before the copy, so a reader of an older stream leaves the new stream's bytes in place. */
  if (!any && ring->epoch != epoch) {
    pthread_mutex_unlock(&ring->mutex);
    return 0;
  }
  /* Held bytes are still delivered after a finish or close; n is 0 only when the ring is empty. */
  size_t n = ring->count < length ? ring->count : length;
  size_t first = RB_SIZE - ring->readPos;
  if (first > n) first = n;
  memcpy(destination, ring->buffer + ring->readPos, first);
  memcpy(destination + first, ring->buffer, n - first);
  ring->readPos = (uint32_t)((ring->readPos + n) % RB_SIZE);
  ring->count -= (uint32_t)n;
  /* Several writers may wait for different amounts of room: wake them all. */
  if (n > 0) pthread_cond_broadcast(&ring->notFull);
  pthread_mutex_unlock(&ring->mutex);
  return n;
}

size_t rb_read(ByteRing* ring, uint8_t* destination, size_t length) {
  return read_locked(ring, destination, length, 0, 1);
}

size_t rb_read_epoch(ByteRing* ring, uint8_t* destination, size_t length, uint32_t epoch) {
  return read_locked(ring, destination, length, epoch, 0);
}

size_t rb_count(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  size_t n = ring->count;
  pthread_mutex_unlock(&ring->mutex);
  return n;
}

int rb_reader_waiting(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  /* A reader that was signalled still counts until it regains the mutex, so this can be 1 while
     bytes are held. */
  int w = ring->readersWaiting > 0;
  pthread_mutex_unlock(&ring->mutex);
  return w;
}

int rb_is_finished(ByteRing* ring) {
  pthread_mutex_lock(&ring->mutex);
  int f = ring->finished || ring->closed;
  pthread_mutex_unlock(&ring->mutex);
  return f;
}

int64_t rb_bit_rate(ByteRing* ring) {
  /* The lock keeps the 64-bit value whole where the processor would load it in two halves. */
  pthread_mutex_lock(&ring->mutex);
  int64_t b = ring->bitRate;
  pthread_mutex_unlock(&ring->mutex);
  return b;
}

void rb_set_bit_rate(ByteRing* ring, int64_t bitRate) {
  pthread_mutex_lock(&ring->mutex);
  ring->bitRate = bitRate;
  pthread_mutex_unlock(&ring->mutex);
}
