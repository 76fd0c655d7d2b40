// Internal text helpers of the language library (hidden; not part of its interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lang::detail {

std::u16string AsciiLower(std::u16string_view text);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);

// Leading blanks, an optional sign and decimal digits, up to the first other
// character; saturates instead of overflowing. No digits gives 0.
std::int64_t ParseDecimal(std::u16string_view text);

// A command identifier: a decimal number from 1 to 4294967295, else 0.
std::uint32_t ParseCommandId(std::u16string_view text);

// Reads up to four integers in the form "%d,%d,%d,%d" (blanks allowed before each
// number) and returns how many were read; values outside int are clamped.
int ParseFourInts(std::u16string_view text, int out[4]);

}  // namespace lang::detail
