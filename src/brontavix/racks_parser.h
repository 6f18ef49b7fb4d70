// Reading a node's "racks:" answer.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "brontavix/error.h"

namespace brontavix {

// Reads a "racks:" value — entries separated by ";", each "ns=<namespace>:" followed by groups
// "rack_<id>=<node>,<node>..." separated by ":" — into the rack id of `nodeName` per namespace
// (namespaces whose groups do not list the node are left out). Empty entries are skipped. Fails
// with a PARSE_ERROR wrapping the cause when a delimiter is missing or an id is not a decimal
// integer. Pure; any thread.
std::expected<std::map<std::string, int>, Error> ParseRacks(std::string_view value,
                                                            std::string_view nodeName);

}  // namespace brontavix
