// WebView2.h includes "EventToken.h" by the name the Windows SDK gives it;
// MinGW-w64 ships the same one type in lower case. This folder is searched
// only by the Windows build.
#pragma once

#include <eventtoken.h>
