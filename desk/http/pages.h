// The customer's pages: Dutch, no script, every outside text escaped.
#pragma once

#include <string>
#include <string_view>

namespace zq::desk {

// "123 456 789": a blank before every group of three, counted from the right.
std::string groupID(std::string_view id);

// The support page: with a valid ID it shows it and asks who the customer is;
// without one it asks for the ID too. `problem` is a line shown above the form.
std::string supportPage(std::string_view id, std::string_view customer, std::string_view problem);
// After the customer confirmed: the request is open.
std::string requestOpenedPage(std::string_view code, std::string_view id);
// A short page with a title and one paragraph (unknown link, slow down, errors).
std::string messagePage(std::string_view title, std::string_view text);

// The content security policy of every page: nothing but the site itself.
inline constexpr std::string_view pagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; font-src 'self'; form-action 'self'; "
    "base-uri 'none'; frame-ancestors 'none'";

}  // namespace zq::desk
