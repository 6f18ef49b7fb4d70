// Fuzzes the decoding of the 8-byte message header and the body size check that follows it.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brontavix/types/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace types = brontavix::types;
  auto h = types::DecodeHeader(std::span<const std::uint8_t>(data, size));
  if (size < types::kHeaderSize) {
    if (h) std::abort();
    return 0;
  }
  if (!h) std::abort();
  // Encoding the decoded header gives the same bytes back.
  std::uint8_t again[types::kHeaderSize];
  h->Write(again);
  for (std::size_t i = 0; i < types::kHeaderSize; ++i) {
    if (again[i] != data[i]) std::abort();
  }
  if ((h->Word() & 0xFFFFFFFFFFFFu) != h->Length()) std::abort();
  // The body buffer is sized exactly to the announced length, never above 1 MiB.
  types::Message m;
  auto resized = m.Resize(h->Length());
  if (h->Length() > types::kMaxMessageBody) {
    if (resized || !m.Data.empty()) std::abort();
  } else if (!resized || m.Data.size() != h->Length()) {
    std::abort();
  }
  return 0;
}
