// The process logger's lines captured as plain text, for tests that assert what the server
// logs.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "log/logger.h"

namespace vek::server::testing {

// A writer that keeps everything written to it; any thread may write and read.
class CaptureWriter final : public log::Writer {
 public:
  std::expected<void, std::string> Write(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_.append(bytes);
    return {};
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// Sends the process logger's lines, as text with values unquoted, to a new capture and returns
// it; log::Default().Reset() ends the capture.
inline std::shared_ptr<CaptureWriter> CapturePlainLog() {
  auto capture = std::make_shared<CaptureWriter>();
  log::Default().SetOutput(capture);
  log::TextFormatter::Options plain;
  plain.disableQuote = true;
  log::Default().SetFormatter(std::make_shared<log::TextFormatter>(plain));
  return capture;
}

}  // namespace vek::server::testing
