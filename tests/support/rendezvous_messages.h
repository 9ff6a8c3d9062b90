// What a RustDesk server sends, made for tests: a key exchange signed with a
// chosen key, and the answers to the check's two probes.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq::testing {

// The seed of the key the test builds carry as serverKey (scripts/lib.sh);
// tools/rustdesk-standin signs with the same.
inline constexpr std::string_view standInSeed = "ZQ Support stand-in RustDesk key";

struct SigningKey {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secretKey{};
};

inline SigningKey keyFromSeed(std::string_view seed) {
  if (sodium_init() < 0) return {};
  SigningKey key;
  std::array<unsigned char, crypto_sign_SEEDBYTES> bytes{};
  for (std::size_t i = 0; i < bytes.size() && i < seed.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(seed[i]);
  }
  crypto_sign_seed_keypair(key.publicKey.data(), key.secretKey.data(), bytes.data());
  return key;
}

inline void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

inline std::string field(int number, std::string_view bytes) {
  std::string out;
  putVarint(out, (static_cast<std::uint64_t>(number) << 3) | 2);
  putVarint(out, bytes.size());
  out += bytes;
  return out;
}

inline std::string varintField(int number, std::uint64_t value) {
  std::string out;
  putVarint(out, static_cast<std::uint64_t>(number) << 3);
  putVarint(out, value);
  return out;
}

// What the key signs: a 32-byte box key, or whatever a broken server puts there.
inline std::string signedBy(const SigningKey& key, std::string_view inner) {
  std::string out(inner.size() + crypto_sign_BYTES, '\0');
  unsigned long long size = 0;
  crypto_sign(reinterpret_cast<unsigned char*>(out.data()), &size,
              reinterpret_cast<const unsigned char*>(inner.data()), inner.size(),
              key.secretKey.data());
  out.resize(size);
  return out;
}

inline std::string keyExchange(const std::vector<std::string>& keys) {
  std::string body;
  for (const std::string& k : keys) body += field(1, k);
  return field(25, body);
}

inline std::string keyExchangeSignedBy(const SigningKey& key) {
  return keyExchange({signedBy(key, std::string(32, '\x42'))});
}

inline std::string punchHoleResponse(std::uint64_t failure) {
  return field(11, failure == 0 ? std::string() : varintField(3, failure));
}

inline std::string registerPkResponse(std::uint64_t result) {
  return field(16, varintField(1, result));
}

}  // namespace zq::testing
