// Fuzzes the parser of Authorization header values ("Basic <base64(user:password)>"): any value
// is taken or refused without a crash, and a credential that is taken survives being encoded
// again: the same user and password come back, and the user holds no colon.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "quiet_log.h"
#include "server/basic_auth.h"
#include "testutil/basic_credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  auto credential = vek::server::ParseBasicAuthorization(value);
  if (!credential) return 0;
  Check(credential->user.find(':') == std::string::npos);
  auto again = vek::server::ParseBasicAuthorization(
      vek::testutil::BasicAuthorization(credential->user, credential->password));
  Check(again.has_value() && again->user == credential->user &&
        again->password == credential->password);
  return 0;
}
