#include "patterns.h"

namespace zq {

namespace {
// Namespace-scope objects: compiled during static initialisation, before main.
const re2::RE2 idRE("^[0-9]{6,10}$");
const re2::RE2 configLineRE(R"re(^\s*(id|enc_id)\s*=\s*['"]([^'"]*)['"])re");
const re2::RE2 codeNameRE("(?i)ZQ[- ]Support[- ]([A-HJKMNP-Z2-9]{8})(?:[^A-Za-z0-9]|$)");
}  // namespace

const re2::RE2& idPattern() { return idRE; }
const re2::RE2& configLinePattern() { return configLineRE; }
const re2::RE2& codeNamePattern() { return codeNameRE; }

bool isRustDeskID(std::string_view text) {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), idRE);
}

}  // namespace zq
