// Fuzzes the reading of admin (login and token) answers: the 24-byte header and the field area.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brontavix/admin_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brontavix;
  if (size < kAdminHeaderSize) return 0;
  const AdminAnswerHeader h =
      DecodeAdminAnswer(std::span<const std::uint8_t, kAdminHeaderSize>(data, kAdminHeaderSize));
  // The field area is what the header announces, cut to what arrived.
  std::size_t area = size - kAdminHeaderSize;
  if (h.fieldArea() < area) area = static_cast<std::size_t>(h.fieldArea());
  const LoginFields f =
      ParseLoginFields(std::span<const std::uint8_t>(data + kAdminHeaderSize, area), h.fieldCount);
  if (f.token && f.token->size() + 5 > area) std::abort();
  return 0;
}
