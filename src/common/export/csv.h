// CSV (RFC 4180) forms of entries: one row per entry for the cluster's figures and one per
// namespace, with a header row.
#pragma once

#include <string>
#include <string_view>

#include "common/entry.h"

namespace vek::common::exports {

// Appends `field` as one CSV field: as it is when it holds no comma, double quote, carriage
// return or line feed, otherwise between double quotes with each double quote doubled.
void AppendCsvField(std::string& out, std::string_view field);

// The header row of the entries' CSV form, ending in CRLF as RFC 4180 has it.
std::string_view EntryCsvHeader();

// Appends the rows of `entry`: first the cluster's figures (namespace empty), then one row per
// namespace in name order with that namespace's figures. The time is the entry's as it is
// written in the entry, integers are raw, cluster_stable is true or false; the entry's error texts
// are in the cluster's row only, as one JSON array of strings (["a","b"], escaped as
// AppendJsonString does), or empty when there are none. Each row ends in CRLF.
void AppendEntryCsv(std::string& out, const Entry& entry);

}  // namespace vek::common::exports
