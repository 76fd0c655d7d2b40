// URL encodings used for store addresses.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

// Letters, digits and -_.!~*() pass; every other byte (the blank too) becomes '%' and
// two lower-case hexadecimal digits.
std::string UnreservedEncode(std::string_view bytes);

// The form encoding (login names and passwords, titles and comments sent to the store):
// letters and digits pass, a blank becomes '+', every other byte "%XX" with upper-case
// digits.
std::string FormEncode(std::string_view text);

}  // namespace bridge
