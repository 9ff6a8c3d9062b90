// The little of RustDesk's rendezvous protocol that the server check speaks:
// the length-prefix framing of its TCP stream and the few protobuf messages
// it sends or reads. Everything read here comes from outside and is bounded.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace zq::rendezvous {

// A key exchange frame is about a hundred bytes; nothing the check waits
// for is longer than this.
inline constexpr std::size_t maxFrameBytes = 1024;

struct Frame {
  enum class Status { complete, incomplete, tooLong };
  Status status = Status::incomplete;
  std::string_view payload;  // when complete
  std::size_t size = 0;      // header and payload, when complete
};

// The frame at the start of bytes. Its header is 1 to 4 bytes, little
// endian; the low two bits of the first give the header's length less one,
// the rest the payload's length.
Frame readFrame(std::string_view bytes, std::size_t maxPayload = maxFrameBytes);
std::string writeFrame(std::string_view payload);

using PublicKey = std::array<unsigned char, 32>;

enum class Verdict {
  keyMatches,  // a key exchange signed with our key, or a request our key let through
  keyDiffers,  // a key exchange another key signed, or a key mismatch answer
  unreadable,  // not a message the protocol allows here
  other,       // a message that says nothing about the key
};

// What one message from the server's TCP port says about our key.
Verdict judgeMessage(std::string_view message, const PublicKey& key);

// A punch-hole request for the empty ID, carrying our key as the licence
// key: the server compares the key before it looks for the ID, and no peer
// can have the empty ID, so it answers and passes nothing on.
std::string punchHoleProbe(std::string_view keyText);

// A key registration for the empty ID: the server refuses it before it looks
// anything up or counts it, and says so in a datagram.
std::string registerProbe();
// Whether a datagram is the answer to registerProbe.
bool isRegisterAnswer(std::string_view datagram);

}  // namespace zq::rendezvous
