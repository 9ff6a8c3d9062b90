// The assistant's job: RustDesk present, configured, running, its ID handed on.
#pragma once

#include <string>

#include "error.h"

namespace zq {

Error prepare();
void finishWithID(const std::string& id);
// Keeps only the digits of what the customer typed; true when they form an ID.
bool submitManualID(const std::string& typed);

}  // namespace zq
