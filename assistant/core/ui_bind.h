// The five script functions the page may call. Free of window code: the
// window host hands in its own bind and close operations.
#pragma once

#include <functional>
#include <string>

#include "bridge.h"
#include "error.h"
#include "prepare.h"

namespace zq {

using BindOperation = std::function<Error(const std::string& name, BoundFunction fn)>;

// Binds zqStatus, zqOpen, zqManualID, zqLogPath and zqClose, in this order;
// zqManualID hands a typed ID over with handOver; zqClose runs close. Errors
// from bind are ignored: none can occur for these.
void bindAll(const BindOperation& bind, const std::function<void()>& close,
             const HandOver& handOver);

}  // namespace zq
