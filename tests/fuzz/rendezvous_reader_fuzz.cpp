// The server check's reader of what a RustDesk server sends: frames of the
// length-prefix codec, and the key exchange and licence answers inside them,
// on any bytes. Besides not crashing: a frame lies within what was read and
// within the cap, framing gives back what it framed, and a verdict depends
// on the message alone.
//
// Input: read as a stream of frames, each judged with the test builds' key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "rendezvous_wire.h"

namespace {

using namespace zq;
using fuzz::fail;

// The public half of the stand-in server's key (scripts/lib.sh).
const rendezvous::PublicKey standInKey = {
    0x17, 0x41, 0x7b, 0xe8, 0xfc, 0xc0, 0x28, 0x2c, 0x2f, 0x48, 0xf3, 0xbc, 0x05, 0xb5, 0x5f, 0xa5,
    0xca, 0x68, 0xe8, 0x31, 0xdc, 0x05, 0xa3, 0x49, 0x19, 0xbc, 0xa0, 0xcc, 0xc5, 0xaf, 0xbf, 0x50};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const rendezvous::Frame frame = rendezvous::readFrame(rest);
    if (frame.status != rendezvous::Frame::Status::complete) break;
    if (frame.size > rest.size() || frame.payload.size() > rendezvous::maxFrameBytes ||
        frame.payload.data() < rest.data() ||
        frame.payload.data() + frame.payload.size() > rest.data() + frame.size) {
      fail("a frame reaches past what was read or past the cap");
    }
    const rendezvous::Verdict verdict = rendezvous::judgeMessage(frame.payload, standInKey);
    if (rendezvous::judgeMessage(std::string(frame.payload), standInKey) != verdict) {
      fail("the verdict changed with the message's copy");
    }
    const std::string again = rendezvous::writeFrame(frame.payload);
    const rendezvous::Frame reread = rendezvous::readFrame(again);
    if (reread.status != rendezvous::Frame::Status::complete || reread.payload != frame.payload ||
        reread.size != again.size()) {
      fail("framing did not give back the payload");
    }
    rest.remove_prefix(frame.size);
  }
  (void)rendezvous::isRegisterAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
