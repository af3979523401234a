// Result lines of the scripted probes: "@ <result>" on the probe's standard error.
//
// The players' libraries (ALSA, FFmpeg) and the sanitizers write their own messages to file
// descriptor 2, sometimes one message in several writes ("ALSA lib pcm.c:...(snd_pcm_recover) "
// and then "underrun occurred"); a result written in between would no longer start its line.
// So the results keep the original standard error to themselves, and descriptor 2 is pointed
// at standard output, where those messages join the log lines.
#pragma once

#include <unistd.h>

#include <string>

namespace probe {

inline int& resultFd() {
  static int fd = 2;
  return fd;
}

// Called first thing in main, before any thread or library may write to descriptor 2.
inline void separateResults() {
  int own = dup(2);
  if (own < 0) return;  // results stay on descriptor 2, as before
  if (dup2(1, 2) < 0) {
    close(own);
    return;
  }
  resultFd() = own;
}

// One write per line: result lines never interleave with each other.
inline void result(const std::string& line) {
  std::string out = "@ " + line + "\n";
  ssize_t ignored = write(resultFd(), out.data(), out.size());
  (void)ignored;
}

}  // namespace probe
