// The error of an operation that only succeeds or fails, for tests that look at it.
#pragma once

#include "brontavix/error.h"

namespace brontavix::testing_util {

// The error `status` carries, or null when the operation succeeded.
inline Error ErrorOf(const Status& status) { return status ? nullptr : status.error(); }

}  // namespace brontavix::testing_util
