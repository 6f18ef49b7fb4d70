// Info: one exchange of the info text protocol on a connection.
#pragma once

#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "brontavix/connection.h"
#include "brontavix/error.h"
#include "brontavix/info_map.h"
#include "brontavix/types/message.h"

namespace brontavix {

// One info exchange: the request (command names) and then, resized, the answer. Owned by the one
// thread that made it; movable, not copyable.
class Info {
 public:
  Info() : msg(types::MessageType::kInfo) {}
  Info(Info&&) = default;
  Info& operator=(Info&&) = default;
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;

  // Builds the request from `names`, sends it on `conn` and reads the answer. Fails with a
  // NETWORK_ERROR wrapping the connection's error (write or read), or a COMMON_ERROR for an
  // answer that announces more than 1 MiB (nothing of its body is read). On failure the
  // connection has been closed unless the answer was refused for its size.
  static std::expected<Info, Error> newInfo(Connection& conn,
                                            std::initializer_list<std::string_view> names);
  static std::expected<Info, Error> newInfo(Connection& conn, std::span<const std::string> names);

  // Sends the request held in `msg` and reads the answer into it.
  Status sendCommand(Connection& conn);

  // The answer as a map from name to value; never fails. Lines "name\tvalue" and bare names are
  // stored (a later duplicate wins); a line with more than one tab is skipped and logged.
  InfoMap parseMultiResponse() const;

  // The answer body as text (valid while this Info lives).
  std::string_view answer() const {
    return {reinterpret_cast<const char*>(msg.Data.data()), msg.Data.size()};
  }

  types::Message msg;

 private:
  // Sets the request body: names joined by line feeds, trimmed of spaces at both ends, plus a
  // final line feed when not empty.
  template <class Range>
  void setRequest(const Range& names);
  template <class Range>
  static std::expected<Info, Error> newInfoImpl(Connection& conn, const Range& names);
  Status send(Connection& conn, std::span<const std::uint8_t> request);
  Status receive(Connection& conn);
};

// The request body for `names` as sent on the wire (exposed for tests).
std::string InfoRequestBody(std::initializer_list<std::string_view> names);

// Parses an answer body; see Info::parseMultiResponse.
InfoMap ParseInfoAnswer(std::string_view body);

}  // namespace brontavix
