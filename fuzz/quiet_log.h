// Turns the process logger off for a fuzz target: the targets feed hostile input to code that
// logs what it refuses, and writing those lines would only slow the run down. A target includes
// this header in its one source file, which then has libFuzzer's LLVMFuzzerInitialize calling
// QuietLog before the first input.
#pragma once

#include <memory>

#include "log/logger.h"

inline void QuietLog() {
  vek::log::Default().SetOutput(std::make_shared<vek::log::DiscardWriter>());
  vek::log::Default().SetLevel(vek::log::Level::kPanic);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietLog();
  return 0;
}
