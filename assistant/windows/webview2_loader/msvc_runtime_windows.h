// The few pieces of Microsoft's C++ runtime that the WebView2 SDK's static
// loader (WebView2LoaderStatic.lib, built with clang-cl) calls, provided for a
// MinGW-w64 link. Declared here for the tests; the loader finds them by name.
#pragma once

#include <cstdint>

namespace zq {
// This thread's copy of _Init_thread_epoch, where the loader's code reads it.
int& msvcThreadEpoch();
}  // namespace zq

extern "C" {
// Thread-safe initialisation of function-local statics: each static has a
// guard (0 not yet, -1 under way, else the epoch it was finished in) and each
// thread remembers the last epoch it has seen in _Init_thread_epoch (its own
// copy: see msvcThreadEpoch).
void _Init_thread_header(int* guard);
void _Init_thread_footer(int* guard);
void _Init_thread_abort(int* guard);

// Stack protection: the loader's functions compare their frame's copy.
extern std::uint64_t __security_cookie;
void __security_check_cookie(std::uint64_t cookie);
}
