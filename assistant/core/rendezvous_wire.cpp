/*
 * Frames and unframes payloads, builds two probe messages and turns a server's messages into a
 * verdict on the key. A received message goes through unionMember, which finds the member that is
 * set, and then to the judge for that member; both read their bytes with Fields. The string_views
 * passed along point into the caller's buffer, which must outlive them unchanged.
 */
#include "rendezvous_wire.h"

#include <sodium.h>

#include <cstdint>

namespace zq::rendezvous {

namespace {

// Field numbers of rendezvous.proto's RendezvousMessage and its parts.
constexpr int unionFirst = 6;
constexpr int unionLast = 29;
constexpr int fieldPunchHoleRequest = 8;
constexpr int fieldPunchHoleResponse = 11;
constexpr int fieldRegisterPk = 15;
constexpr int fieldRegisterPkResponse = 16;
constexpr int fieldKeyExchange = 25;
// From here the numbers count within one part, so 3 comes back with a different meaning in each.
constexpr int keyExchangeKeys = 1;
constexpr int punchHoleRequestLicenceKey = 3;
constexpr int punchHoleResponseFailure = 3;
constexpr int registerPkUuid = 2;
constexpr int registerPkPk = 3;
constexpr std::uint64_t failureLicenceMismatch = 3;

constexpr int wireVarint = 0;
constexpr int wireFixed64 = 1;
constexpr int wireBytes = 2;
constexpr int wireFixed32 = 5;

// Walks the fields of one protobuf message; stops for good at the end or at
// the first thing that is not well formed.
class Fields {
 public:
  explicit Fields(std::string_view bytes) : rest_(bytes) {}

  // Overwrites the public members with the next field. False means a clean end as well as a
  // malformed field, so the caller must look at bad afterwards.
  bool next() {
    if (rest_.empty() || bad) return false;
    std::uint64_t tag = 0;
    // Byte 0x42 is field 8 with wire type 2. Protobuf has no field 0, and its largest number,
    // 0x1FFFFFFF, still fits the cast to int below.
    if (!varint(tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return fail();
    number = static_cast<int>(tag >> 3);
    wire = static_cast<int>(tag & 7);
    bytes = {};
    value = 0;
    switch (wire) {
      case wireVarint: return varint(value) || fail();
      case wireFixed64: return skip(8);
      case wireFixed32: return skip(4);
      case wireBytes: {
        std::uint64_t length = 0;
        // Compared in 64 bits before the casts, so that a huge length is refused here instead of
        // being cut down to one that seems to fit.
        if (!varint(length) || length > rest_.size()) return fail();
        bytes = rest_.substr(0, static_cast<std::size_t>(length));
        rest_.remove_prefix(static_cast<std::size_t>(length));
        return true;
      }
      default: return fail();  // groups are not in this protocol
    }
  }

  // After next() returned true, value is filled only for a varint field and bytes only for a
  // length-delimited one; otherwise they are zero and empty.
  int number = 0;
  int wire = 0;
  std::uint64_t value = 0;
  std::string_view bytes;
  bool bad = false;

 private:
  bool fail() {
    bad = true;
    return false;
  }
  bool skip(std::size_t n) {
    if (rest_.size() < n) return fail();
    rest_.remove_prefix(n);
    return true;
  }
  // Seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. Ten bytes is the most a
  // 64-bit value takes, so a tenth that still announces another one fails.
  bool varint(std::uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (rest_.empty()) return false;
      auto byte = static_cast<unsigned char>(rest_.front());
      rest_.remove_prefix(1);
      out |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }

  std::string_view rest_;
};

void putVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// Field 3 holding "abc" becomes 1A 03 61 62 63: the tag (3 << 3) | 2, the length, the bytes.
void putBytes(std::string& out, int number, std::string_view bytes) {
  putVarint(out, (static_cast<std::uint64_t>(number) << 3) | wireBytes);
  putVarint(out, bytes.size());
  out += bytes;
}

// The one member of the message's oneof that is set (the last one, as
// protobuf reads it); number 0 when none is.
struct Member {
  int number = 0;
  std::string_view body;
  bool bad = false;
};

Member unionMember(std::string_view message) {
  Member member;
  Fields fields(message);
  while (fields.next()) {
    // Fields outside the union are passed over whatever their wire type, but next() still has to
    // parse them.
    if (fields.number < unionFirst || fields.number > unionLast) continue;
    if (fields.wire != wireBytes) {
      member.bad = true;
      return member;
    }
    member.number = fields.number;
    member.body = fields.bytes;
  }
  // Damage after a good member spoils the whole message; number and body may then be set, so
  // callers test bad first.
  member.bad = fields.bad;
  return member;
}

// The client takes exactly one signed key, opens it with the configured key
// and needs 32 bytes inside.
Verdict judgeKeyExchange(std::string_view body, const PublicKey& key) {
  Fields fields(body);
  std::string_view signedKey;
  int keys = 0;
  while (fields.next()) {
    if (fields.number != keyExchangeKeys) continue;
    if (fields.wire != wireBytes) return Verdict::unreadable;
    signedKey = fields.bytes;
    ++keys;
  }
  // The signature stands in front of the signed content, so anything shorter than a signature
  // cannot be opened. A repeated key is refused here too.
  if (fields.bad || keys != 1 || signedKey.size() < crypto_sign_BYTES) return Verdict::unreadable;
  // sodium_init gives 1 when the library was already set up, so only a negative result is a
  // failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Verdict::unreadable;
  std::string opened(signedKey.size(), '\0');
  unsigned long long openedSize = 0;
  if (crypto_sign_open(reinterpret_cast<unsigned char*>(opened.data()), &openedSize,
                       reinterpret_cast<const unsigned char*>(signedKey.data()), signedKey.size(),
                       key.data()) != 0) {
    return Verdict::keyDiffers;
  }
  // A good signature is not enough: 96 signed bytes leave 32 after the 64 of the signature, and
  // any other size is unreadable.
  return openedSize == crypto_box_PUBLICKEYBYTES ? Verdict::keyMatches : Verdict::unreadable;
}

// Any failure but a licence mismatch means the key was accepted.
Verdict judgePunchHoleResponse(std::string_view body) {
  Fields fields(body);
  // Protobuf leaves a zero value out, so a response without this field counts as failure 0, which
  // is not a mismatch.
  std::uint64_t failure = 0;
  while (fields.next()) {
    if (fields.number == punchHoleResponseFailure && fields.wire == wireVarint) failure = fields.value;
  }
  if (fields.bad) return Verdict::unreadable;
  return failure == failureLicenceMismatch ? Verdict::keyDiffers : Verdict::keyMatches;
}

}  // namespace

Frame readFrame(std::string_view bytes, std::size_t maxPayload) {
  Frame frame;
  // A frame starts out as incomplete, so returning it untouched tells the caller to read more.
  if (bytes.empty()) return frame;
  const std::size_t headerSize = (static_cast<unsigned char>(bytes[0]) & 0x3) + 1;
  if (bytes.size() < headerSize) return frame;
  std::uint32_t header = 0;
  for (std::size_t i = 0; i < headerSize; ++i) {
    // Bytes 91 01 make 0x0191: the low bits 01 mean two header bytes, and 0x0191 >> 2 is a payload
    // of 100.
    header |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  const std::size_t length = header >> 2;
  // Tested before the payload has arrived, so that an oversized frame is refused on its header
  // alone and never waited for.
  if (length > maxPayload) {
    frame.status = Frame::Status::tooLong;
    return frame;
  }
  if (bytes.size() - headerSize < length) return frame;
  frame.status = Frame::Status::complete;
  frame.payload = bytes.substr(headerSize, length);
  frame.size = headerSize + length;
  return frame;
}

// Picks the shortest header that holds the length: 63 gives FC, 64 gives 01 01. The length gets at
// most 30 bits, so a payload must stay below 2^30 bytes.
std::string writeFrame(std::string_view payload) {
  const std::uint32_t n = static_cast<std::uint32_t>(payload.size());
  std::string out;
  if (n <= 0x3F) {
    out += static_cast<char>(n << 2);
  } else if (n <= 0x3FFF) {
    const std::uint32_t h = (n << 2) | 0x1;
    out += static_cast<char>(h & 0xFF);
    out += static_cast<char>(h >> 8);
  } else if (n <= 0x3FFFFF) {
    const std::uint32_t h = (n << 2) | 0x2;
    for (int i = 0; i < 3; ++i) out += static_cast<char>((h >> (8 * i)) & 0xFF);
  } else {
    const std::uint32_t h = (n << 2) | 0x3;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((h >> (8 * i)) & 0xFF);
  }
  out += payload;
  return out;
}

Verdict judgeMessage(std::string_view message, const PublicKey& key) {
  const Member member = unionMember(message);
  if (member.bad) return Verdict::unreadable;
  switch (member.number) {
    case fieldKeyExchange: return judgeKeyExchange(member.body, key);
    case fieldPunchHoleResponse: return judgePunchHoleResponse(member.body);
    // Also reached with number 0, when no member is set, as in an empty message.
    default: return Verdict::other;
  }
}

// The request is built first because its length goes in front of it in the outer message.
std::string punchHoleProbe(std::string_view keyText) {
  std::string request;
  putBytes(request, punchHoleRequestLicenceKey, keyText);
  std::string message;
  putBytes(message, fieldPunchHoleRequest, request);
  return message;
}

std::string registerProbe() {
  // uuid and pk must not be empty, or the server drops the request unanswered.
  std::string request;
  putBytes(request, registerPkUuid, "zq");
  putBytes(request, registerPkPk, "zq");
  std::string message;
  putBytes(message, fieldRegisterPk, request);
  return message;
}

// Looks only at which member is set; the result inside it is not read.
bool isRegisterAnswer(std::string_view datagram) {
  const Member member = unionMember(datagram);
  return !member.bad && member.number == fieldRegisterPkResponse;
}

}  // namespace zq::rendezvous
