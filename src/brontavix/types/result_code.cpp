/*
 * Maps result codes to their names and messages through one constant table. Both text functions
 * and the known-code test go through the same binary search, so a row added to the table serves
 * all three at once. An unlisted code is not an error here: the text functions then build a
 * fallback that contains its number. Nothing is modified after compilation, so calls from several
 * threads need no locking.
 */
#include "brontavix/types/result_code.h"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace brontavix::types {
namespace {

// One table row. The views point at string literals, which live as long as the program, so a row
// owns nothing and the whole table can be built at compile time.
struct CodeText {
  ResultCode code;
  // The identifier returned by String. It matches the enumerator's spelling except for GRPC_ERROR,
  // whose text is "GRPC error", so code that compares names must not assume the two are equal.
  std::string_view name;
  // The sentence for people, returned by ResultCodeToString. It cannot be derived from the name:
  // KEY_BUSY, for example, reads "Hot key".
  std::string_view message;
};

// Sorted by code, so that lookups can use a binary search.
// Fixed text: the codes' names and messages (wording and spelling kept)
constexpr CodeText kCodes[] = {
    {ResultCode::GRPC_ERROR, "GRPC error", "GRPC error"},
    {ResultCode::BATCH_FAILED, "BATCH_FAILED", "one or more keys failed in a batch"},
    {ResultCode::NO_RESPONSE, "NO_RESPONSE", "no response was received from the server"},
    {ResultCode::NETWORK_ERROR, "NETWORK_ERROR",
     "network error. Checked the wrapped error for detail"},
    {ResultCode::COMMON_ERROR, "COMMON_ERROR",
     "common, none-brontavix error. Checked the wrapped error for detail"},
    {ResultCode::MAX_RETRIES_EXCEEDED, "MAX_RETRIES_EXCEEDED", "Max retries exceeded"},
    {ResultCode::MAX_ERROR_RATE, "MAX_ERROR_RATE", "Max errors limit reached for node"},
    {ResultCode::RACK_NOT_DEFINED, "RACK_NOT_DEFINED",
     "Requested Rack for node/namespace was not defined in the cluster."},
    {ResultCode::INVALID_CLUSTER_PARTITION_MAP, "INVALID_CLUSTER_PARTITION_MAP",
     "Cluster has an invalid partition map, usually due to bad configuration."},
    {ResultCode::SERVER_NOT_AVAILABLE, "SERVER_NOT_AVAILABLE", "Server is not accepting requests."},
    {ResultCode::CLUSTER_NAME_MISMATCH_ERROR, "CLUSTER_NAME_MISMATCH_ERROR",
     "Cluster Name does not match the ClientPolicy.ClusterName value"},
    {ResultCode::RECORDSET_CLOSED, "RECORDSET_CLOSED",
     "Recordset has already been closed or cancelled."},
    {ResultCode::NO_AVAILABLE_CONNECTIONS_TO_NODE, "NO_AVAILABLE_CONNECTIONS_TO_NODE",
     "No available connections to the node. Connection Pool was empty, and limited to certain "
     "number of connections."},
    {ResultCode::TYPE_NOT_SUPPORTED, "TYPE_NOT_SUPPORTED",
     "Type cannot be converted to Value Type."},
    {ResultCode::COMMAND_REJECTED, "COMMAND_REJECTED", "command rejected"},
    {ResultCode::QUERY_TERMINATED, "QUERY_TERMINATED", "Query terminated"},
    {ResultCode::SCAN_TERMINATED, "SCAN_TERMINATED", "Scan terminated"},
    {ResultCode::INVALID_NODE_ERROR, "INVALID_NODE_ERROR", "Invalid node"},
    {ResultCode::PARSE_ERROR, "PARSE_ERROR", "Parse error"},
    {ResultCode::SERIALIZE_ERROR, "SERIALIZE_ERROR", "Serialize error"},
    {ResultCode::OK, "OK", "ok"},
    {ResultCode::SERVER_ERROR, "SERVER_ERROR", "Server error"},
    {ResultCode::KEY_NOT_FOUND_ERROR, "KEY_NOT_FOUND_ERROR", "Key not found"},
    {ResultCode::GENERATION_ERROR, "GENERATION_ERROR", "Generation error"},
    {ResultCode::PARAMETER_ERROR, "PARAMETER_ERROR", "Parameter error"},
    {ResultCode::KEY_EXISTS_ERROR, "KEY_EXISTS_ERROR", "Key already exists"},
    {ResultCode::BIN_EXISTS_ERROR, "BIN_EXISTS_ERROR", "Bin already exists"},
    {ResultCode::CLUSTER_KEY_MISMATCH, "CLUSTER_KEY_MISMATCH", "Cluster key mismatch"},
    {ResultCode::SERVER_MEM_ERROR, "SERVER_MEM_ERROR", "Server memory error"},
    {ResultCode::TIMEOUT, "TIMEOUT", "Timeout"},
    {ResultCode::ALWAYS_FORBIDDEN, "ALWAYS_FORBIDDEN",
     "Operation not allowed in current configuration."},
    {ResultCode::PARTITION_UNAVAILABLE, "PARTITION_UNAVAILABLE", "Partition not available"},
    {ResultCode::BIN_TYPE_ERROR, "BIN_TYPE_ERROR", "Bin type error"},
    {ResultCode::RECORD_TOO_BIG, "RECORD_TOO_BIG", "Record too big"},
    {ResultCode::KEY_BUSY, "KEY_BUSY", "Hot key"},
    {ResultCode::SCAN_ABORT, "SCAN_ABORT", "Scan aborted"},
    {ResultCode::UNSUPPORTED_FEATURE, "UNSUPPORTED_FEATURE", "Unsupported Server Feature"},
    {ResultCode::BIN_NOT_FOUND, "BIN_NOT_FOUND", "Bin not found"},
    {ResultCode::DEVICE_OVERLOAD, "DEVICE_OVERLOAD", "Device overload"},
    {ResultCode::KEY_MISMATCH, "KEY_MISMATCH", "Key mismatch"},
    {ResultCode::INVALID_NAMESPACE, "INVALID_NAMESPACE", "Namespace not found"},
    {ResultCode::BIN_NAME_TOO_LONG, "BIN_NAME_TOO_LONG",
     "Bin name length greater than 15 characters, or maximum number of unique bin names are "
     "exceeded"},
    {ResultCode::FAIL_FORBIDDEN, "FAIL_FORBIDDEN", "Operation not allowed at this time"},
    {ResultCode::FAIL_ELEMENT_NOT_FOUND, "FAIL_ELEMENT_NOT_FOUND", "Element not found."},
    {ResultCode::FAIL_ELEMENT_EXISTS, "FAIL_ELEMENT_EXISTS", "Element exists"},
    {ResultCode::ENTERPRISE_ONLY, "ENTERPRISE_ONLY", "Enterprise only"},
    {ResultCode::OP_NOT_APPLICABLE, "OP_NOT_APPLICABLE", "Operation not applicable"},
    {ResultCode::FILTERED_OUT, "FILTERED_OUT", "Transaction filtered out"},
    {ResultCode::LOST_CONFLICT, "LOST_CONFLICT", "Write command loses conflict to QMT."},
    {ResultCode::QUERY_END, "QUERY_END", "Query end"},
    {ResultCode::SECURITY_NOT_SUPPORTED, "SECURITY_NOT_SUPPORTED", "Security not supported"},
    {ResultCode::SECURITY_NOT_ENABLED, "SECURITY_NOT_ENABLED", "Security not enabled"},
    {ResultCode::SECURITY_SCHEME_NOT_SUPPORTED, "SECURITY_SCHEME_NOT_SUPPORTED",
     "Security scheme not supported"},
    {ResultCode::INVALID_COMMAND, "INVALID_COMMAND", "Invalid command"},
    {ResultCode::INVALID_FIELD, "INVALID_FIELD", "Invalid field"},
    {ResultCode::ILLEGAL_STATE, "ILLEGAL_STATE", "Illegal state"},
    {ResultCode::INVALID_USER, "INVALID_USER", "Invalid user"},
    {ResultCode::USER_ALREADY_EXISTS, "USER_ALREADY_EXISTS", "User already exists"},
    {ResultCode::INVALID_PASSWORD, "INVALID_PASSWORD", "Invalid password"},
    {ResultCode::EXPIRED_PASSWORD, "EXPIRED_PASSWORD", "Expired password"},
    {ResultCode::FORBIDDEN_PASSWORD, "FORBIDDEN_PASSWORD", "Forbidden password"},
    {ResultCode::INVALID_CREDENTIAL, "INVALID_CREDENTIAL", "Invalid credential"},
    {ResultCode::EXPIRED_SESSION, "EXPIRED_SESSION", "Login session expired"},
    {ResultCode::INVALID_ROLE, "INVALID_ROLE", "Invalid role"},
    {ResultCode::ROLE_ALREADY_EXISTS, "ROLE_ALREADY_EXISTS", "Role already exists"},
    {ResultCode::INVALID_PRIVILEGE, "INVALID_PRIVILEGE", "Invalid privilege"},
    {ResultCode::INVALID_WHITELIST, "INVALID_WHITELIST", "Invalid whitelist"},
    {ResultCode::QUOTAS_NOT_ENABLED, "QUOTAS_NOT_ENABLED", "Quotas not enabled"},
    {ResultCode::INVALID_QUOTA, "INVALID_QUOTA", "Invalid quota"},
    {ResultCode::NOT_AUTHENTICATED, "NOT_AUTHENTICATED", "Not authenticated"},
    {ResultCode::ROLE_VIOLATION, "ROLE_VIOLATION", "Role violation"},
    {ResultCode::NOT_WHITELISTED, "NOT_WHITELISTED", "Command not whitelisted"},
    {ResultCode::QUOTA_EXCEEDED, "QUOTA_EXCEEDED", "Quota exceeded"},
    {ResultCode::UDF_BAD_RESPONSE, "UDF_BAD_RESPONSE", "UDF returned error"},
    {ResultCode::BATCH_DISABLED, "BATCH_DISABLED", "Batch functionality has been disabled"},
    {ResultCode::BATCH_MAX_REQUESTS_EXCEEDED, "BATCH_MAX_REQUESTS_EXCEEDED",
     "Batch max requests have been exceeded"},
    {ResultCode::BATCH_QUEUES_FULL, "BATCH_QUEUES_FULL", "All batch queues are full"},
    {ResultCode::GEO_INVALID_GEOJSON, "GEO_INVALID_GEOJSON", "Invalid GeoJSON on insert/update"},
    {ResultCode::INDEX_FOUND, "INDEX_FOUND", "Index already exists"},
    {ResultCode::INDEX_NOTFOUND, "INDEX_NOTFOUND", "Index not found"},
    {ResultCode::INDEX_OOM, "INDEX_OOM", "Index out of memory"},
    {ResultCode::INDEX_NOTREADABLE, "INDEX_NOTREADABLE", "Index not readable"},
    {ResultCode::INDEX_GENERIC, "INDEX_GENERIC", "Index error"},
    {ResultCode::INDEX_NAME_MAXLEN, "INDEX_NAME_MAXLEN", "Index name max length exceeded"},
    {ResultCode::INDEX_MAXCOUNT, "INDEX_MAXCOUNT", "Index count exceeds max"},
    {ResultCode::QUERY_ABORTED, "QUERY_ABORTED", "Query aborted"},
    {ResultCode::QUERY_QUEUEFULL, "QUERY_QUEUEFULL", "Query queue full"},
    {ResultCode::QUERY_TIMEOUT, "QUERY_TIMEOUT", "Query timeout"},
    {ResultCode::QUERY_GENERIC, "QUERY_GENERIC", "Query error"},
    {ResultCode::QUERY_NETIO_ERR, "QUERY_NETIO_ERR", "Query NetIO error on server"},
    {ResultCode::QUERY_DUPLICATE, "QUERY_DUPLICATE", "Duplicate TaskId sent for the statement"},
    {ResultCode::BRONTAVIX_ERR_UDF_NOT_FOUND, "BRONTAVIX_ERR_UDF_NOT_FOUND", "UDF does not exist."},
    {ResultCode::BRONTAVIX_ERR_LUA_FILE_NOT_FOUND, "BRONTAVIX_ERR_LUA_FILE_NOT_FOUND",
     "LUA package/file does not exist."},
};

// Stops the build when a row is out of place, since the binary search could otherwise miss codes
// that are in the table. A new row therefore goes where its numeric value belongs, not at the end.
// The comparison is strict, so two neighbouring rows with the same code would pass; find would
// then return the first of them.
static_assert(std::is_sorted(std::begin(kCodes), std::end(kCodes),
                             [](const CodeText& a, const CodeText& b) { return a.code < b.code; }));

// Fixed text
constexpr std::string_view kIssueTracker =
    "https://github.com/brontavix/brontavix-client-cpp/issues";

// Returns the row for `code`, or null when the table has none. The pointer refers to the static
// table, so callers may keep it and must not free it. Being null is the one signal for an unlisted
// code, and every public function below relies on it.
const CodeText* find(ResultCode code) {
  // Finds the first row whose code is not less than the wanted one, in about seven comparisons for
  // a table of this size. The comparator takes a row on the left and a bare code on the right, the
  // argument order lower_bound uses, so no dummy row has to be built for the search.
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), code,
                             [](const CodeText& c, ResultCode v) { return c.code < v; });
  // The end test must come first, because a code above the last row yields the end position, which
  // may not be dereferenced. A code that falls in a gap between two rows lands on the higher one,
  // and a code below the first row lands on the first; the equality test turns both into "not
  // found".
  if (it == std::end(kCodes) || it->code != code) return nullptr;
  return &*it;
}

}  // namespace

// Gives the short name, for example "TIMEOUT" for ResultCode::TIMEOUT. It has no failure result:
// an unlisted code N gives "invalid ResultCode N. Please report on " followed by the tracker
// address, so the number is not lost when a server sends a code this table does not have.
std::string String(ResultCode code) {
  // The view is copied into a string of the caller's own. The pointer is in scope only for this if
  // statement, so the fallback below cannot use a null row by mistake.
  if (const CodeText* c = find(code)) return std::string(c->name);
  // Fixed text
  return "invalid ResultCode " + std::to_string(static_cast<int>(code)) + ". Please report on " +
         std::string(kIssueTracker);
}

// Gives the message for people, for example "Timeout" where String gives "TIMEOUT". Use String
// when the identifier itself is wanted, since messages are free text and may contain punctuation
// or several sentences.
std::string ResultCodeToString(ResultCode code) {
  // For an unlisted code the search runs a second time inside String, whose own fallback is then
  // placed between the parentheses. The result starts "Error code (invalid ResultCode N. Please
  // report on", so the number N appears in this text too.
  if (const CodeText* c = find(code)) return std::string(c->message);
  // Fixed text
  return "Error code (" + String(code) + ") not available yet - please file an issue on github.";
}

// Tells whether the table has a row for the code, not whether the code means success or failure:
// OK is known, and so is TIMEOUT. When it returns false, both text functions answer with their
// fallback texts.
bool IsKnown(ResultCode code) { return find(code) != nullptr; }

}  // namespace brontavix::types
