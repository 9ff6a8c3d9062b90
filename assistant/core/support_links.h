// The pairing code in the file name, support page links and which links may open.
#pragma once

#include <string>
#include <string_view>

namespace zq {

// The running program's file name as the customer saved it; empty when unknown.
std::string ownName();
// The code in a file name, upper-cased, or empty.
std::string pairingCodeFromName(std::string_view name);
// The support page, with the ID in its query when one is given.
std::string supportURL(std::string_view id);
// Opens url in the browser only when it lies under the support site.
void openSupportPage(const std::string& url);

}  // namespace zq
