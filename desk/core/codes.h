// Pairing codes and RustDesk IDs: how they look, and new codes from a
// cryptographic random source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
bool isPairingCode(std::string_view text);
// 6 to 10 ASCII digits, as RustDesk hands them out.
bool isRustDeskID(std::string_view text);

}  // namespace zq::desk
