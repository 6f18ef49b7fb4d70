#include "brontavix/info.h"

#include <algorithm>
#include <cstring>

#include "brontavix/logger.h"

namespace brontavix {
namespace {

// The body of a request for `names` takes at most this many bytes: every name and one line
// feed after each (the separators and the final line feed).
template <class Range>
std::size_t bodyCapacity(const Range& names) {
  std::size_t n = 0;
  for (const auto& name : names) n += std::string_view(name).size() + 1;
  return n;
}

// The one builder of a request body: writes the names joined with line feeds into `out` (at least
// bodyCapacity(names) bytes), trims spaces at both ends of the joined text and appends one line
// feed when the text is not empty. Returns the body's length.
template <class Range>
std::size_t writeBody(const Range& names, char* out) {
  std::size_t len = 0;
  bool first = true;
  for (const auto& name : names) {
    if (!first) out[len++] = '\n';
    first = false;
    const std::string_view v(name);
    std::copy(v.begin(), v.end(), out + len);
    len += v.size();
  }
  const std::string_view text(out, len);
  const std::size_t b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return 0;
  const std::size_t e = text.find_last_not_of(' ');
  len = e + 1 - b;
  if (b != 0) std::memmove(out, out + b, len);  // the ranges may overlap
  out[len++] = '\n';
  return len;
}

}  // namespace

std::string InfoRequestBody(std::initializer_list<std::string_view> names) {
  std::string body(bodyCapacity(names), '\0');
  body.resize(writeBody(names, body.data()));
  return body;
}

template <class Range>
void Info::setRequest(const Range& names) {
  msg.Data.assign(bodyCapacity(names), 0);
  msg.Data.resize(writeBody(names, reinterpret_cast<char*>(msg.Data.data())));
  msg.header.SetLength(msg.Data.size());
}

template <class Range>
std::expected<Info, Error> Info::newInfoImpl(Connection& conn, const Range& names) {
  Info info;
  // The request is built in the connection's pooled scratch buffer when it fits, so that the
  // answer buffer is the exchange's only allocation.
  std::vector<std::uint8_t>& scratch = conn.dataBuffer();
  if (types::kHeaderSize + bodyCapacity(names) <= scratch.size()) {
    const std::size_t len =
        writeBody(names, reinterpret_cast<char*>(scratch.data() + types::kHeaderSize));
    info.msg.header.SetLength(len);
    info.msg.header.Write(scratch.data());
    if (auto sent = info.send(
            conn, std::span<const std::uint8_t>(scratch.data(), types::kHeaderSize + len));
        !sent) {
      return std::unexpected(sent.error());
    }
  } else {
    info.setRequest(names);
    std::vector<std::uint8_t> request = info.msg.Serialize();
    if (auto sent = info.send(conn, request); !sent) return std::unexpected(sent.error());
  }
  if (auto received = info.receive(conn); !received) return std::unexpected(received.error());
  return info;
}

std::expected<Info, Error> Info::newInfo(Connection& conn,
                                         std::initializer_list<std::string_view> names) {
  return newInfoImpl(conn, names);
}

std::expected<Info, Error> Info::newInfo(Connection& conn, std::span<const std::string> names) {
  return newInfoImpl(conn, names);
}

Status Info::sendCommand(Connection& conn) {
  std::vector<std::uint8_t> request = msg.Serialize();
  if (auto sent = send(conn, request); !sent) return sent;
  return receive(conn);
}

Status Info::send(Connection& conn, std::span<const std::uint8_t> request) {
  if (auto w = conn.Write(request); !w) return std::unexpected(newWrapNetworkError(w.error()));
  return {};
}

Status Info::receive(Connection& conn) {
  std::uint8_t header[types::kHeaderSize];
  if (auto r = conn.Read(header, types::kHeaderSize); !r)
    return std::unexpected(newWrapNetworkError(r.error()));
  auto decoded = types::DecodeHeader(header);
  if (!decoded) {
    // Fixed text
    Logger::Default().Log(LogLevel::kDebug, "Failed to read command response.");
    return std::unexpected(newCommonError(PlainError::New(decoded.error())));
  }
  msg.header = *decoded;
  if (auto resized = msg.Resize(msg.header.Length()); !resized) {
    return std::unexpected(newCommonError(PlainError::New(resized.error())));
  }
  if (auto r = conn.Read(msg.Data, msg.Data.size()); !r)
    return std::unexpected(newWrapNetworkError(r.error()));
  return {};
}

InfoMap ParseInfoAnswer(std::string_view body) {
  std::size_t b = body.find_first_not_of('\n');
  std::string_view trimmed;
  if (b != std::string_view::npos) {
    trimmed = body.substr(b, body.find_last_not_of('\n') - b + 1);
  }
  InfoMap out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = trimmed.find('\n', pos);
    std::string_view line =
        trimmed.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) {
      out.insert_or_assign(std::string(line), std::string());
    } else if (line.find('\t', tab + 1) == std::string_view::npos) {
      out.insert_or_assign(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    } else {
      // Fixed text
      Logger::Default().LogLazy(LogLevel::kError, [&] {
        return "Requested info buffer does not adhere to the protocol: " + std::string(trimmed);
      });
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

InfoMap Info::parseMultiResponse() const { return ParseInfoAnswer(answer()); }

std::expected<InfoMap, Error> Connection::RequestInfo(
    std::initializer_list<std::string_view> names) {
  auto info = Info::newInfo(*this, names);
  if (!info) return std::unexpected(info.error());
  return info->parseMultiResponse();
}

std::expected<InfoMap, Error> Connection::RequestInfo(std::span<const std::string> names) {
  auto info = Info::newInfo(*this, names);
  if (!info) return std::unexpected(info.error());
  return info->parseMultiResponse();
}

}  // namespace brontavix
