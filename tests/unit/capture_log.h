// Log capture for tests: registers one standard-output logger (once per test program) and
// returns what a piece of code printed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Logger.h"

namespace capture_log {

inline void ensureLogger() {
  static bool registered = [] {
    velora::setDefaultLogger(true, false, false);
    return true;
  }();
  (void)registered;
}

template <typename Fn>
std::string captured(Fn fn) {
  ensureLogger();
  fflush(stdout);
  testing::internal::CaptureStdout();
  fn();
  fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

}  // namespace capture_log
