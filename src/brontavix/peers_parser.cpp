/*
 * Reads a peers answer of the form "gen,port,[[name,tls,[host,...]],...]" by recursive descent.
 * Parse handles the two leading numbers and the outer list, parsePeer one entry, and parseHosts
 * the innermost list, all moving the shared cursor pos over buf. The read helpers stop at a
 * delimiter without consuming it, and expect then checks and consumes it. The default port has to
 * be read before the peers, because hosts without a port of their own take it. parsePeers ties
 * this to a node by sending the command and parsing its answer.
 */
#include "brontavix/peers_parser.h"

#include <charconv>

#include "brontavix/node.h"

namespace brontavix {
namespace {

// Fixed text
constexpr std::string_view kParsingError = "Error Parsing the peers list";

Error wrapped(const std::string& cause) {
  return newErrorAndWrap(PlainError::New(cause), ResultCode::PARSE_ERROR, kParsingError);
}

// One host of a host list: "addr", "addr:port", "[v6]", "[v6]:port".
// Fixed text: the host error messages
std::expected<Host, std::string> parseHost(std::string_view text, const std::string& tlsName,
                                           std::optional<std::int64_t> defaultPort) {
  const std::size_t rb = text.rfind(']');
  std::size_t colon = text.rfind(':');
  // A last colon inside the brackets belongs to the IPv6 address and does not introduce a port. In
  // "[::1]" it is at 2, before the bracket at 4, so there is no port; in "[::1]:3000" it is at 5
  // and the port is 3000.
  if (colon != std::string_view::npos && rb != std::string_view::npos && colon < rb) {
    colon = std::string_view::npos;
  }
  std::string_view address;
  if (rb != std::string_view::npos) {
    address = text.substr(0, rb);
    if (address.starts_with('[')) address.remove_prefix(1);
  } else {
    address = colon == std::string_view::npos ? text : text.substr(0, colon);
  }
  if (address.empty()) return std::unexpected("empty host address in `" + std::string(text) + "`");
  // A host with neither its own port nor a default gets port 0.
  std::int64_t port = defaultPort.value_or(0);
  if (colon != std::string_view::npos) {
    const std::string_view portText = text.substr(colon + 1);
    auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The port text must be a complete number from 0 to 65535, so "host:" and "host:30x" are both
    // errors and do not fall back to the default.
    if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() ||
        port < 0 || port > 65535) {
      return std::unexpected("invalid port in host `" + std::string(text) + "`");
    }
  }
  return Host{std::string(address), tlsName, static_cast<int>(port)};
}

}  // namespace

// Fixed text
std::expected<std::optional<std::int64_t>, Error> peerListParser::readNumber() {
  if (pos >= buf.size()) return std::unexpected(wrapped("EOF"));
  std::size_t end = buf.find(',', pos);
  if (end == std::string_view::npos) end = buf.size();
  const std::string_view text = buf.substr(pos, end - pos);
  // The cursor stops on the comma, which the caller consumes with expect.
  pos = end;
  // An empty field is a valid answer without a number, distinct from the error for a buffer that
  // has ended.
  if (text.empty()) return std::optional<std::int64_t>();
  std::int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    return std::unexpected(wrapped("`" + std::string(text) + "` is not a decimal 64-bit integer"));
  }
  return std::optional<std::int64_t>(value);
}

// Fixed text
std::expected<std::string_view, Error> peerListParser::readField() {
  if (pos >= buf.size()) return std::unexpected(wrapped("EOF"));
  std::size_t scan = pos;
  // A field that starts with '[' is a bracketed address, whose own ']' must not end the field. For
  // "[::1]:3000]" the search resumes at 5 and stops at the last bracket, giving "[::1]:3000".
  if (buf[pos] == '[') {
    const std::size_t close = buf.find(']', pos);
    scan = close == std::string_view::npos ? buf.size() : close + 1;
  }
  std::size_t end = buf.find_first_of(",]", scan);
  // With no delimiter left the field runs to the end of the buffer, and the expect that follows in
  // the caller reports the truncated list.
  if (end == std::string_view::npos) end = buf.size();
  const std::string_view field = buf.substr(pos, end - pos);
  pos = end;
  return field;
}

Status peerListParser::expect(char c) {
  // On a mismatch or at the end of the buffer the cursor does not move.
  if (pos >= buf.size() || buf[pos] != c) return std::unexpected(ErrPeersParse());
  ++pos;
  return {};
}

std::expected<std::vector<Host>, Error> peerListParser::parseHosts(
    const std::string& tlsName, std::optional<std::int64_t> defaultPort) {
  std::vector<Host> hosts;
  if (auto done = expect('['); !done) return std::unexpected(done.error());
  // "[]" is a valid empty list. It is handled before the loop because the loop requires at least
  // one host, and an empty one is an error.
  if (pos < buf.size() && buf[pos] == ']') {
    ++pos;
    return hosts;
  }
  for (;;) {
    auto field = readField();
    if (!field) return std::unexpected(field.error());
    auto host = parseHost(*field, tlsName, defaultPort);
    if (!host) return std::unexpected(chainErrors(ErrPeersParse(), PlainError::New(host.error())));
    hosts.push_back(std::move(*host));
    if (pos < buf.size() && buf[pos] == ',') {
      // A comma promises another host, so "[a,]" fails: the next field is empty and parseHost
      // refuses it.
      ++pos;
      continue;
    }
    if (auto done = expect(']'); !done) return std::unexpected(done.error());
    return hosts;
  }
}

std::expected<peer, Error> peerListParser::parsePeer() {
  peer p;
  if (auto done = expect('['); !done) return std::unexpected(done.error());
  auto name = readField();
  if (!name) return std::unexpected(name.error());
  p.nodeName = std::string(*name);
  if (auto done = expect(','); !done) return std::unexpected(done.error());
  auto tls = readField();
  if (!tls) return std::unexpected(tls.error());
  p.tlsName = std::string(*tls);
  if (auto done = expect(','); !done) return std::unexpected(done.error());
  auto hosts = parseHosts(p.tlsName, defPort);
  if (!hosts) return std::unexpected(hosts.error());
  p.hosts = std::move(*hosts);
  if (auto done = expect(']'); !done) return std::unexpected(done.error());
  return p;
}

Status peerListParser::Parse() {
  auto g = readNumber();
  if (!g) return std::unexpected(g.error());
  gen = *g;
  if (auto done = expect(','); !done) return done;
  auto port = readNumber();
  if (!port) return std::unexpected(port.error());
  // Fixed text
  if (*port && (**port < 0 || **port > 65535))
    return std::unexpected(wrapped("default port out of range"));
  // This must be set before the first parsePeer call, which passes it on to parseHosts.
  defPort = *port;
  if (auto done = expect(','); !done) return done;
  // An answer may end right after the second comma, as in "5,3000,". This is tested before the
  // opening bracket is demanded, which would otherwise make it an error.
  if (pos == buf.size()) return {};  // no peers
  if (auto done = expect('['); !done) return done;
  if (pos < buf.size() && buf[pos] == ']') {
    ++pos;
    return {};
  }
  for (;;) {
    auto p = parsePeer();
    if (!p) return std::unexpected(p.error());
    peers.push_back(std::move(*p));
    if (pos < buf.size() && buf[pos] == ',') {
      ++pos;
      continue;
    }
    return expect(']');
  }
}

std::expected<peerListParser, Error> ParsePeersAnswer(std::string_view value) {
  peerListParser parser(value);
  if (auto done = parser.Parse(); !done) return std::unexpected(done.error());
  // buf views the caller's text, which may be gone before the returned parser is. Clearing it
  // leaves only the results, which own their strings.
  parser.buf = {};
  parser.pos = 0;
  return parser;
}

std::expected<std::vector<Host>, Error> ParseHostList(std::string_view text,
                                                      const std::string& tlsName,
                                                      std::optional<std::int64_t> defaultPort) {
  peerListParser parser(text);
  // A bare host list has no leading numbers, so the default port comes from the argument and
  // defPort stays unused.
  return parser.parseHosts(tlsName, defaultPort);
}

// Fixed text: info command names
std::string PeersCommand(const ClientPolicy& policy) {
  const bool tls = policy.TlsConfig.has_value();
  // The command depends on two settings: alternate or standard addresses, and TLS or clear text.
  if (policy.UseServicesAlternate) return tls ? "peers-tls-alt" : "peers-clear-alt";
  return tls ? "peers-tls-std" : "peers-clear-std";
}

std::expected<peerListParser, Error> parsePeers(const ClusterContext& cluster, Node& node) {
  const std::string command = PeersCommand(cluster.clientPolicy());
  auto answer = node.RequestInfo(cluster.infoPolicy(), {command});
  if (!answer) return std::unexpected(answer.error());
  // The answer is keyed by the command that was sent, so the same string serves for both the
  // request and the lookup.
  auto it = answer->find(command);
  if (it == answer->end()) {
    // Fixed text
    return std::unexpected(newError(ResultCode::PARSE_ERROR, "Info Command response was empty."));
  }
  return ParsePeersAnswer(it->second);
}

}  // namespace brontavix
