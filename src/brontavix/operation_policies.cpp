/*
 * Builds starting values for the policies. Those for batches, writes, scans and queries take their
 * shared settings from NewPolicy() and then override what differs.
 */
#include "brontavix/operation_policies.h"

namespace brontavix {
namespace {

MultiPolicy newMultiPolicy() {
  MultiPolicy p;
  // Assigns just the BasePolicy part, so the members that MultiPolicy adds keep their in-class
  // defaults.
  static_cast<BasePolicy&>(p) = NewPolicy();
  p.TotalTimeout = std::chrono::nanoseconds(0);
  p.MaxRetries = 5;
  return p;
}

}  // namespace

BatchPolicy NewBatchPolicy() {
  BatchPolicy p;
  static_cast<BasePolicy&>(p) = NewPolicy();
  return p;
}

WritePolicy NewWritePolicy() {
  WritePolicy p;
  static_cast<BasePolicy&>(p) = NewPolicy();
  p.MaxRetries = 0;
  return p;
}

ScanPolicy NewScanPolicy() {
  ScanPolicy p;
  static_cast<MultiPolicy&>(p) = newMultiPolicy();
  return p;
}

QueryPolicy NewQueryPolicy() {
  QueryPolicy p;
  static_cast<MultiPolicy&>(p) = newMultiPolicy();
  return p;
}

AdminPolicy NewAdminPolicy() { return AdminPolicy{}; }

}  // namespace brontavix
