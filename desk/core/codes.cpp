/*
 * Builds a pairing code by drawing one alphabet index per character; the alphabet's size is the
 * exclusive bound, so each index is valid.
 */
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

}  // namespace zq::desk
