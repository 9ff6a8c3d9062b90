// Pairing codes and RustDesk IDs: how they look, and new codes from a
// cryptographic random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "identifiers.h"

namespace zq::desk {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniformly chosen number below upper.
  virtual std::uint32_t uniform(std::uint32_t upper) = 0;
};

// libsodium's randombytes_uniform: the kernel's random source, no modulo bias.
class SodiumRandom final : public RandomSource {
 public:
  std::uint32_t uniform(std::uint32_t upper) override;
};

std::string makePairingCode(RandomSource& random);
// How a code and an ID look, the same rule as the assistant's (shared/identifiers.h).
using zq::isPairingCode;
using zq::isRustDeskID;

}  // namespace zq::desk
