// The two patterns, compiled once before the entry runs.
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace zq {

const re2::RE2& configLinePattern();  // an id or enc_id line of RustDesk.toml
const re2::RE2& codeNamePattern();    // a pairing code in the program's file name

}  // namespace zq
