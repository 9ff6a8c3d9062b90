#include "codes.h"

#include <sodium.h>

#include "support_api.h"

namespace zq::desk {

namespace api = zq::supportapi;

std::uint32_t SodiumRandom::uniform(std::uint32_t upper) { return randombytes_uniform(upper); }

std::string makePairingCode(RandomSource& random) {
  std::string code;
  for (std::size_t i = 0; i < api::pairingCodeLength; ++i) {
    code += api::pairingCodeAlphabet[random.uniform(std::uint32_t(api::pairingCodeAlphabet.size()))];
  }
  return code;
}

bool isPairingCode(std::string_view text) {
  if (text.size() != api::pairingCodeLength) return false;
  for (char c : text) {
    if (api::pairingCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool isRustDeskID(std::string_view text) {
  if (text.size() < 6 || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace zq::desk
