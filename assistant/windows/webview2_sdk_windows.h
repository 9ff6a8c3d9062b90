// The WebView2 SDK's public header, included in one place. It is generated
// for MSVC, and GCC warns about its "#pragma warning" lines: the build names
// the SDK's folder as a system include folder, which silences them (GCC 12
// does not honour the pragma below for unknown pragmas; later versions do).
#pragma once

#include <windows.h>
#include <objbase.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunknown-pragmas"
#include <WebView2.h>
#pragma GCC diagnostic pop
