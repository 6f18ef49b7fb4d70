// Result codes of the Brontavix wire protocol and of the client library itself.
#pragma once

#include <string>

namespace brontavix::types {

// A result code: 0 for success, positive codes as servers send them in replies, negative codes
// for conditions the client library detects itself. Any int value may be held, also one that
// has no name below (a code from a newer server).
enum class ResultCode : int {
  GRPC_ERROR = -21,
  BATCH_FAILED = -20,
  NO_RESPONSE = -19,
  NETWORK_ERROR = -18,
  COMMON_ERROR = -17,
  MAX_RETRIES_EXCEEDED = -16,
  MAX_ERROR_RATE = -15,
  RACK_NOT_DEFINED = -13,
  INVALID_CLUSTER_PARTITION_MAP = -12,
  SERVER_NOT_AVAILABLE = -11,
  CLUSTER_NAME_MISMATCH_ERROR = -10,
  RECORDSET_CLOSED = -9,
  NO_AVAILABLE_CONNECTIONS_TO_NODE = -8,
  TYPE_NOT_SUPPORTED = -7,
  COMMAND_REJECTED = -6,
  QUERY_TERMINATED = -5,
  SCAN_TERMINATED = -4,
  INVALID_NODE_ERROR = -3,
  PARSE_ERROR = -2,
  SERIALIZE_ERROR = -1,
  OK = 0,
  SERVER_ERROR = 1,
  KEY_NOT_FOUND_ERROR = 2,
  GENERATION_ERROR = 3,
  PARAMETER_ERROR = 4,
  KEY_EXISTS_ERROR = 5,
  BIN_EXISTS_ERROR = 6,
  CLUSTER_KEY_MISMATCH = 7,
  SERVER_MEM_ERROR = 8,
  TIMEOUT = 9,
  ALWAYS_FORBIDDEN = 10,
  PARTITION_UNAVAILABLE = 11,
  BIN_TYPE_ERROR = 12,
  RECORD_TOO_BIG = 13,
  KEY_BUSY = 14,
  SCAN_ABORT = 15,
  UNSUPPORTED_FEATURE = 16,
  BIN_NOT_FOUND = 17,
  DEVICE_OVERLOAD = 18,
  KEY_MISMATCH = 19,
  INVALID_NAMESPACE = 20,
  BIN_NAME_TOO_LONG = 21,
  FAIL_FORBIDDEN = 22,
  FAIL_ELEMENT_NOT_FOUND = 23,
  FAIL_ELEMENT_EXISTS = 24,
  ENTERPRISE_ONLY = 25,
  OP_NOT_APPLICABLE = 26,
  FILTERED_OUT = 27,
  LOST_CONFLICT = 28,
  QUERY_END = 50,
  SECURITY_NOT_SUPPORTED = 51,
  SECURITY_NOT_ENABLED = 52,
  SECURITY_SCHEME_NOT_SUPPORTED = 53,
  INVALID_COMMAND = 54,
  INVALID_FIELD = 55,
  ILLEGAL_STATE = 56,
  INVALID_USER = 60,
  USER_ALREADY_EXISTS = 61,
  INVALID_PASSWORD = 62,
  EXPIRED_PASSWORD = 63,
  FORBIDDEN_PASSWORD = 64,
  INVALID_CREDENTIAL = 65,
  EXPIRED_SESSION = 66,
  INVALID_ROLE = 70,
  ROLE_ALREADY_EXISTS = 71,
  INVALID_PRIVILEGE = 72,
  INVALID_WHITELIST = 73,
  QUOTAS_NOT_ENABLED = 74,
  INVALID_QUOTA = 75,
  NOT_AUTHENTICATED = 80,
  ROLE_VIOLATION = 81,
  NOT_WHITELISTED = 82,
  QUOTA_EXCEEDED = 83,
  UDF_BAD_RESPONSE = 100,
  BATCH_DISABLED = 150,
  BATCH_MAX_REQUESTS_EXCEEDED = 151,
  BATCH_QUEUES_FULL = 152,
  GEO_INVALID_GEOJSON = 160,
  INDEX_FOUND = 200,
  INDEX_NOTFOUND = 201,
  INDEX_OOM = 202,
  INDEX_NOTREADABLE = 203,
  INDEX_GENERIC = 204,
  INDEX_NAME_MAXLEN = 205,
  INDEX_MAXCOUNT = 206,
  QUERY_ABORTED = 210,
  QUERY_QUEUEFULL = 211,
  QUERY_TIMEOUT = 212,
  QUERY_GENERIC = 213,
  QUERY_NETIO_ERR = 214,
  QUERY_DUPLICATE = 215,
  BRONTAVIX_ERR_UDF_NOT_FOUND = 1301,
  BRONTAVIX_ERR_LUA_FILE_NOT_FOUND = 1302,
};

// The code's name ("TIMEOUT", "OK"). For a code without a name: "invalid ResultCode <n>. Please
// report on <issue tracker address>". Never fails; any thread.
std::string String(ResultCode code);

// The code's message ("Timeout", "ok"). For a code without a message: "Error code (<String of the
// code>) not available yet - please file an issue on github.". Never fails; any thread.
std::string ResultCodeToString(ResultCode code);

// True when the code has a name and a message (one of the named codes of the enum).
bool IsKnown(ResultCode code);

}  // namespace brontavix::types
