/*
 * Plays one file through the decoder back end the way the track player feeds it (1024-byte
 * writes into the ring), to whatever "plughw:0,0" is in the ALSA configuration, and prints
 * the process's CPU time and wall time: "result cpu <seconds> wall <seconds>".
 */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "ffmpeg_player.h"
#include "ring_buff.h"

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s track.ogg\n", argv[0]);
    return 2;
  }
  FILE* f = fopen(argv[1], "rb");
  if (f == NULL) {
    perror(argv[1]);
    return 2;
  }
  double start = now();
  ffmpeg_start();
  unsigned char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
    if (ffmpeg_read_data(buf, 1, n) != n) {
      fprintf(stderr, "decoder stopped early\n");
      return 1;
    }
  }
  fclose(f);
  rb_finish(&rb);
  for (int i = 0; i < 600000 && ffmpeg_is_running(); i++) usleep(1000); /* 10 min at most */
  ffmpeg_close();
  double wall = now() - start;

  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  double cpu = (double)ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + (double)ru.ru_stime.tv_sec +
               ru.ru_stime.tv_usec / 1e6;
  fprintf(stderr, "playback time %llu ms\n", (unsigned long long)ffmpeg_get_playback_time_ms());
  printf("result cpu %.3f wall %.3f\n", cpu, wall);
  return 0;
}
