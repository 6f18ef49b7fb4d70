// The default policies a Client keeps for its record, batch, scan, query, admin and info
// operations.
#pragma once

#include <chrono>
#include <cstdint>

#include "brontavix/client_policy.h"
#include "brontavix/info_policy.h"

namespace brontavix {

// Settings of batch commands.
struct BatchPolicy : BasePolicy {
  int ConcurrentNodes = 1;
  bool AllowInline = true;
  bool AllowInlineSSD = false;
  bool RespondAllKeys = true;
  bool AllowPartialResults = false;
};

// Settings of the write, delete and UDF records of a batch. All zero by default.
struct BatchWritePolicy {
  int RecordExistsAction = 0;
  int CommitLevel = 0;
  int GenerationPolicy = 0;
  std::uint32_t Generation = 0;
  std::uint32_t Expiration = 0;
  bool DurableDelete = false;
  bool SendKey = false;
};
struct BatchDeletePolicy {
  int CommitLevel = 0;
  int GenerationPolicy = 0;
  std::uint32_t Generation = 0;
  bool DurableDelete = false;
  bool SendKey = false;
};
struct BatchUDFPolicy {
  int CommitLevel = 0;
  std::uint32_t Expiration = 0;
  bool DurableDelete = false;
  bool SendKey = false;
};

// Settings of single-record writes.
struct WritePolicy : BasePolicy {
  int RecordExistsAction = 0;
  int GenerationPolicy = 0;
  int CommitLevel = 0;
  std::uint32_t Generation = 0;
  std::uint32_t Expiration = 0;
  bool RespondPerEachOp = false;
  bool DurableDelete = false;
};

// Settings of scans over whole namespaces or sets.
struct MultiPolicy : BasePolicy {
  int MaxConcurrentNodes = 0;
  std::int64_t MaxRecords = 0;
  int RecordsPerSecond = 0;
  int RecordQueueSize = 50;
  bool IncludeBinData = true;
};
struct ScanPolicy : MultiPolicy {};
struct QueryPolicy : MultiPolicy {
  bool ShortQuery = false;
};

// Settings of user and role administration commands.
struct AdminPolicy {
  std::chrono::nanoseconds Timeout = std::chrono::seconds(2);
};

// The defaults a client starts with.
BatchPolicy NewBatchPolicy();
WritePolicy NewWritePolicy();
ScanPolicy NewScanPolicy();
QueryPolicy NewQueryPolicy();
AdminPolicy NewAdminPolicy();

}  // namespace brontavix
