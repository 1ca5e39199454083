// A formatter for texts that come from files anyone can edit (the language
// file's entries with the line error flags).  Such a text is never handed to
// printf as its format: this renders at most one conversion, and only one
// that takes a 32-bit integer, so no entry can make the library read a
// second argument, a string or a pointer.
//
// The one conversion: '%', then any of the flags "-+ #0", a decimal width,
// '.' and a decimal precision, one of the length letters "hh", "h", "l",
// "ll", "j", "z", "t", and one of d, i, u, x, X, o.  d and i read the value
// as signed 32 bits, the others as unsigned; "h" and "hh" narrow it to 16
// and 8 bits first, as printf would.  "%%" gives one percent sign anywhere.
// Everything else that starts with '%' (a string or pointer conversion,
// %n, a '*' width or precision, a floating conversion, a second integer
// conversion, a lone '%' at the end) is copied literally.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tlv {

// Renders format with value into out, which gets at most size - 1
// characters and a NUL (nothing at all when size is 0).  A null format
// renders as an empty text.  Returns the number of characters stored.
std::size_t SafeFormat(char* out, std::size_t size, const char* format, uint32_t value);

}  // namespace tlv
