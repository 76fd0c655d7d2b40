// URL encodings used for store addresses.
#pragma once

#include <string>
#include <string_view>

namespace bridge {

// Letters, digits and -_.!~*() pass; every other byte (the blank too) becomes '%' and
// two lower-case hexadecimal digits.
std::string UnreservedEncode(std::string_view bytes);

}  // namespace bridge
