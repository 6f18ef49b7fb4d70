// Decoding of the JSON form of an entry (simdjson).
#include <fmt/format.h>
#include <simdjson.h>

#include <cstring>

#include "common/entry.h"

namespace vek::common {
namespace {

using simdjson::dom::element;

// Fixed text
std::string typeError(std::string_view key, std::string_view want) {
  return fmt::format("cannot decode {}: expected {}", key, want);
}

// Each helper leaves the target unchanged for null and fails on any other wrong type.
// Fixed text
std::expected<void, std::string> readInt(element v, std::string_view key, std::int64_t& out) {
  // Null writes 0 instead of keeping the old value, which shows when a key repeats: fields are
  // read in order and the last one wins.
  if (v.is_null()) {
    out = 0;
    return {};
  }
  std::int64_t value;
  // Fractions such as 1.5 and integers beyond the signed 64-bit range fail here too. The local
  // value keeps out untouched on failure.
  if (v.get_int64().get(value) != simdjson::SUCCESS)
    return std::unexpected(typeError(key, "a 64-bit integer"));
  out = value;
  return {};
}

// Fixed text
std::expected<void, std::string> readString(element v, std::string_view key, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  std::string_view value;
  if (v.get_string().get(value) != simdjson::SUCCESS)
    return std::unexpected(typeError(key, "a string"));
  // Has to copy: the view points into the parser's own buffer, which the next parse on this thread
  // overwrites.
  out.assign(value);
  return {};
}

// Fixed text: the store's JSON keys and the decode error messages
std::expected<NamespaceEntry, std::string> readNamespace(element v, std::string_view name) {
  NamespaceEntry ns;
  // A null namespace counts as one with zero figures, so its name still reaches the caller's map.
  if (v.is_null()) return ns;
  simdjson::dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) {
    return std::unexpected(typeError(fmt::format("namespaces.{}", name), "an object"));
  }
  for (auto field : obj) {
    // Starts out as success, so a key that matches no branch passes the check below and is
    // ignored.
    std::expected<void, std::string> r;
    if (field.key == "master_objects") {
      r = readInt(field.value, "master_objects", ns.MasterObjects);
    } else if (field.key == "unique_data_bytes") {
      r = readInt(field.value, "unique_data_bytes", ns.UniqueDataBytes);
    }
    if (!r) return std::unexpected(r.error());
  }
  return ns;
}

}  // namespace

// Fixed text: the store's JSON keys and the decode error messages
std::expected<Entry, std::string> DecodeEntry(std::string_view json) {
  // The parser and a padded copy of the text are kept per thread, so decoding one entry after
  // another allocates neither.
  thread_local simdjson::dom::parser parser;
  // Only ever grows, so it may still hold the tail of an earlier, longer text; the length given to
  // the parser keeps that tail out of the result.
  thread_local std::string padded;
  // simdjson reads in blocks past the end of the text, so that many extra bytes must belong to the
  // buffer.
  if (padded.size() < json.size() + simdjson::SIMDJSON_PADDING) {
    padded.resize(json.size() + simdjson::SIMDJSON_PADDING);
  }
  if (!json.empty()) std::memcpy(padded.data(), json.data(), json.size());
  element doc;
  // The false says that the padding is already there, so the parser makes no padded copy of its
  // own. doc and the views taken from it refer to the parser's memory and hold only until the next
  // parse on this thread.
  if (auto err = parser.parse(padded.data(), json.size(), false).get(doc);
      err != simdjson::SUCCESS) {
    return std::unexpected(fmt::format("invalid JSON: {}", simdjson::error_message(err)));
  }
  simdjson::dom::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    return std::unexpected("invalid entry: not a JSON object");
  }

  Entry e;
  for (auto field : obj) {
    std::string_view key = field.key;
    element v = field.value;
    // Stays a success for unknown keys and for branches that report their errors themselves; the
    // check at the end of the loop body handles the helpers' failures.
    std::expected<void, std::string> r;
    if (key == "time") {
      if (v.is_null()) {
        e.Time = EntryTime::Zero();
        continue;
      }
      std::string_view text;
      if (v.get_string().get(text) != simdjson::SUCCESS)
        return std::unexpected(typeError(key, "a string"));
      auto time = EntryTime::Parse(text);
      if (!time) return std::unexpected(time.error());
      e.Time = *time;
    } else if (key == "hours_since_start") {
      r = readInt(v, key, e.HoursSinceStart);
    } else if (key == "cluster_name") {
      r = readString(v, key, e.ClusterName);
    } else if (key == "cluster_generation") {
      r = readInt(v, key, e.ClusterGeneration);
    } else if (key == "cluster_stable") {
      if (v.is_null()) {
        e.ClusterStable = false;
      } else if (v.get_bool().get(e.ClusterStable) != simdjson::SUCCESS) {
        return std::unexpected(typeError(key, "a boolean"));
      }
    } else if (key == "node_count") {
      r = readInt(v, key, e.NodeCount);
    } else if (key == "level") {
      r = readString(v, key, e.Level);
    } else if (key == "master_objects") {
      r = readInt(v, key, e.MasterObjects);
    } else if (key == "unique_data_bytes") {
      r = readInt(v, key, e.UniqueDataBytes);
    } else if (key == "namespaces") {
      if (v.is_null()) {
        e.Namespaces.reset();
        continue;
      }
      simdjson::dom::object nsObj;
      if (v.get_object().get(nsObj) != simdjson::SUCCESS)
        return std::unexpected(typeError(key, "an object"));
      // Filled apart and moved in whole, so a repeated "namespaces" key replaces the earlier map
      // instead of merging with it. An empty object gives a present but empty map, unlike null,
      // which leaves it absent.
      std::map<std::string, NamespaceEntry> namespaces;
      for (auto ns : nsObj) {
        auto entry = readNamespace(ns.value, ns.key);
        if (!entry) return std::unexpected(entry.error());
        // Assignment through the index lets the last of two equal names win.
        namespaces[std::string(ns.key)] = *entry;
      }
      e.Namespaces = std::move(namespaces);
    } else if (key == "errors") {
      if (v.is_null()) {
        e.Errors.reset();
        continue;
      }
      simdjson::dom::array arr;
      if (v.get_array().get(arr) != simdjson::SUCCESS)
        return std::unexpected(typeError(key, "an array"));
      std::vector<std::string> errors;
      for (element item : arr) {
        std::string text;
        // A null item becomes an empty text and keeps its place in the list, while another wrong
        // type fails the whole entry.
        if (auto s = readString(item, "errors[]", text); !s) return std::unexpected(s.error());
        errors.push_back(std::move(text));
      }
      e.Errors = std::move(errors);
    }
    if (!r) return std::unexpected(r.error());
  }
  return e;
}

}  // namespace vek::common
