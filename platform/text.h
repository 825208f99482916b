// Text helpers shared by every layer: UTF-8/UTF-16 conversion, the number rules of page and
// configuration texts, and the split rule of command arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Invalid input (lone surrogates, broken UTF-8) becomes U+FFFD; nothing is dropped silently.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// UTF-16 as little-endian bytes without terminator, the form texts take on the game channel and
// in the server list message. An odd last byte is dropped.
std::string Utf8ToUtf16LeBytes(std::string_view text);
// The same into *out (its text replaced; its buffer reused), for callers that fill many fields.
void Utf8ToUtf16LeBytes(std::string_view text, std::string* out);
std::u16string Utf16FromLeBytes(std::string_view bytes);
// Compares two UTF-16LE byte texts by code unit as Utf16FromLeBytes(a) <=> Utf16FromLeBytes(b)
// would, without making either: <0, 0 or >0.
int CompareUtf16LeBytes(std::string_view a, std::string_view b);
std::string Utf16LeBytesToUtf8(std::string_view bytes);
// Number of UTF-16 code units the UTF-8 text occupies (path and URL limits count those).
size_t Utf16Length(std::string_view utf8);

// Decimal prefix rule: leading digits after an optional sign; nothing numeric gives 0. Values
// beyond 32 bits saturate.
int32_t ParseDecimalPrefix(std::string_view text);

// Unsigned number with automatic base: "0x"/"0X" hexadecimal, a leading 0 octal, otherwise
// decimal; leading blanks and a sign are accepted, the parse stops at the first character that
// does not belong to the number, and nothing numeric gives 0. Values beyond 32 bits saturate.
uint32_t ParseAutoBase(std::string_view text);

// A "0x"RRGGBB colour as a Windows colour value: red in the low byte, green in the middle byte,
// blue in the high byte.
uint32_t ParseColour(std::string_view text);

// The split rule: with the separator present, returns the part before its first occurrence and
// leaves the rest (after the separator) in *text. With an empty text or no separator, returns an
// empty token and leaves *text unchanged.
std::string SplitToken(std::string* text, char separator);

// Upper-cases A-Z only; other bytes are untouched (no locale rules).
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace platform
