// peerListParser: reading a node's peers answer, and asking a node for it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brontavix/cluster_context.h"
#include "brontavix/error.h"
#include "brontavix/host.h"
#include "brontavix/peers.h"

namespace brontavix {

class Node;

// Reads one peers answer:
//   generation "," default-port "," [ "[" peer ("," peer)* "]" ]
//   peer      = "[" node-name "," tls-name "," host-list "]"
//   host-list = "[" host ("," host)* "]"   (may be empty: "[]")
//   host      = address [":" port], an IPv6 address in brackets ("[::1]:3000")
// Both numbers may be empty. A text field runs to the next "," or "]"; one starting with "["
// keeps its first "]". A host without port takes the default port, or 0. Used by one thread.
class peerListParser {
 public:
  explicit peerListParser(std::string_view buf) : buf(buf) {}

  // Parses the whole answer into gen, defPort and peers. Fails with PARSE_ERROR: "Error Parsing
  // the peers list" wrapping the cause for an answer that ends where a field or number should
  // start, a number that does not convert or a default port outside 0..65535; "Error parsing
  // peers list." for any other
  // departure from the grammar (chained with the cause when a host is invalid).
  Status Parse();
  // Reads a host list at the current position, with `tlsName` for every host and `defaultPort`
  // (none: 0) for hosts without port.
  std::expected<std::vector<Host>, Error> parseHosts(const std::string& tlsName,
                                                     std::optional<std::int64_t> defaultPort);

  std::string_view buf;
  std::size_t pos = 0;
  std::optional<std::int64_t> defPort;
  std::optional<std::int64_t> gen;
  std::vector<peer> peers;

 private:
  std::expected<std::optional<std::int64_t>, Error> readNumber();
  std::expected<std::string_view, Error> readField();
  Status expect(char c);
  std::expected<peer, Error> parsePeer();
};

// Parses a whole peers answer; see peerListParser::Parse.
std::expected<peerListParser, Error> ParsePeersAnswer(std::string_view value);

// Reads `text` (a host list "[h1,h2:p,...]") with the host rules of the peers answer.
std::expected<std::vector<Host>, Error> ParseHostList(std::string_view text,
                                                      const std::string& tlsName,
                                                      std::optional<std::int64_t> defaultPort);

// The peers command for the cluster's transport: "peers-clear-std", "peers-tls-std",
// "peers-clear-alt" or "peers-tls-alt".
std::string PeersCommand(const ClientPolicy& policy);

// Asks `node` for its peers (cluster info timeout) and parses the answer. Fails with the
// request's error, PARSE_ERROR "Info Command response was empty." when the answer lacks the
// command, or the parse error. The returned parser's buf is empty (the answer is gone).
std::expected<peerListParser, Error> parsePeers(const ClusterContext& cluster, Node& node);

}  // namespace brontavix
