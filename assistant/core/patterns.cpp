#include "patterns.h"

namespace zq {

namespace {
// Namespace-scope objects: compiled during static initialisation, before main.
const re2::RE2 configLineRE(R"re(^\s*(id|enc_id)\s*=\s*['"]([^'"]*)['"])re");
const re2::RE2 codeNameRE("(?i)ZQ[- ]Support[- ]([A-HJKMNP-Z2-9]{8})(?:[^A-Za-z0-9]|$)");
}  // namespace

const re2::RE2& configLinePattern() { return configLineRE; }
const re2::RE2& codeNamePattern() { return codeNameRE; }

}  // namespace zq
