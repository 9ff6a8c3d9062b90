// How a pairing code and a RustDesk ID look: the one rule that the assistant
// and the support site both apply.
#pragma once

#include <string_view>

#include "support_api.h"

namespace zq {

// Exactly the pairing code's length, every symbol from its alphabet.
inline bool isPairingCode(std::string_view text) {
  if (text.size() != supportapi::pairingCodeLength) return false;
  for (char c : text) {
    if (supportapi::pairingCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// 6 to 10 ASCII digits, as RustDesk hands them out.
inline bool isRustDeskID(std::string_view text) {
  if (text.size() < 6 || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace zq
