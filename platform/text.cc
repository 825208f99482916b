/*
 * Converts text between UTF-8, UTF-16 strings and UTF-16 little-endian byte strings, and parses
 * numbers, colours and separator-split tokens. Every UTF-8 reader goes through NextCodePoint, so
 * Utf8ToUtf16, Utf8ToUtf16LeBytes and Utf16Length agree on how broken input becomes U+FFFD and on
 * how many units each code point takes. The UTF-16 readers decode surrogate pairs and pass the
 * result to AppendUtf8. The number parsers keep their running value in 64 bits so that they can
 * saturate at the 32-bit limits instead of wrapping.
 */
#include "platform/text.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The range of cp picks 1 to 4 bytes; the lead byte holds the high bits and each continuation byte
// 6 more, so U+00E9 gives 0xC3 0xA9.
void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one code point at *pos and advances; malformed sequences yield U+FFFD and consume one
// byte, so decoding always makes progress.
char32_t NextCodePoint(std::string_view s, size_t* pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(*pos);
  if (b0 < 0x80) {
    ++*pos;
    return b0;
  }
  int extra;
  char32_t cp;
  char32_t min;
  // The lead byte's pattern gives the number of continuation bytes and the smallest value that
  // length may encode; a lone continuation byte or a 0xF8+ byte falls to the else branch.
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    ++*pos;
    return kReplacement;
  }
  // The continuation bytes at *pos+1 through *pos+extra must all lie inside s, so a sequence cut
  // off at the end yields U+FFFD.
  if (*pos + static_cast<size_t>(extra) >= s.size()) {
    ++*pos;
    return kReplacement;
  }
  for (int i = 1; i <= extra; ++i) {
    unsigned char b = byte(*pos + i);
    if ((b & 0xC0) != 0x80) {
      ++*pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // This rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF, and
  // surrogate halves written directly in UTF-8.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*pos;
    return kReplacement;
  }
  *pos += extra + 1;
  return cp;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Plain ASCII runs copy straight across.
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) {
    out.push_back(static_cast<char16_t>(text[pos++]));
  }
  while (pos < text.size()) {
    char32_t cp = NextCodePoint(text, &pos);
    // Code points above the BMP become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D then 0xDE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (; i < text.size() && text[i] < 0x80; ++i) out.push_back(static_cast<char>(text[i]));
  for (; i < text.size(); ++i) {
    char32_t cp = text[i];
    // A pair is taken only when a high surrogate is directly followed by a low one; any other
    // surrogate unit becomes U+FFFD, and all other units pass through unchanged.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    AppendUtf8(&out, cp);
  }
  return out;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    // Paths are mostly ASCII: one unit a byte, counted without decoding.
    if (static_cast<unsigned char>(utf8[pos]) < 0x80) {
      ++units;
      ++pos;
      continue;
    }
    // This uses the same decoder as Utf8ToUtf16, so the count equals that function's output
    // length, broken bytes included.
    units += NextCodePoint(utf8, &pos) >= 0x10000 ? 2 : 1;
  }
  return units;
}

int32_t ParseDecimalPrefix(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Once past INT32_MAX+1 the value is pinned at 2^40, which keeps further digits from
    // overflowing int64 and still saturates after the sign is applied.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) value = int64_t{1} << 40;
  }
  // INT32_MAX+1 is kept unclamped, so "-2147483648" gives INT32_MIN while "2147483648" saturates
  // to INT32_MAX.
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

uint32_t ParseAutoBase(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    // "0x" without a hexadecimal digit after it is the number 0 followed by text.
    if (i + 2 < text.size() && hex(text[i + 2])) {
      base = 16;
      i += 2;
    }
  } else if (i < text.size() && text[i] == '0') {
    // A leading 0 selects octal: "017" gives 15, and "09" stops at the 9 and gives 0.
    base = 8;
  }
  uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    value = value * base + digit;
    // The value is at most 0xFFFFFFFF before the multiply, so value * 16 + 15 still fits in 64
    // bits.
    if (value > std::numeric_limits<uint32_t>::max()) overflow = true, value = 0xFFFFFFFFull;
  }
  if (overflow) return std::numeric_limits<uint32_t>::max();
  uint32_t result = static_cast<uint32_t>(value);
  // Negation wraps modulo 2^32, so "-1" gives 0xFFFFFFFF; an overflowing value returned earlier as
  // the maximum whatever its sign.
  return negative ? static_cast<uint32_t>(0u - result) : result;
}

uint32_t ParseColour(std::string_view text) {
  // For "0x102030" the red, green and blue bytes 0x10, 0x20 and 0x30 are swapped into 0x302010.
  uint32_t rgb = ParseAutoBase(text);
  uint32_t red = (rgb >> 16) & 0xFF;
  uint32_t green = (rgb >> 8) & 0xFF;
  uint32_t blue = rgb & 0xFF;
  return red | (green << 8) | (blue << 16);
}

std::string SplitToken(std::string* text, char separator) {
  size_t at = text->find(separator);
  // "a,b" with ',' returns "a" and leaves "b"; ",b" returns an empty token but still removes the
  // separator.
  if (text->empty() || at == std::string::npos) return std::string();
  std::string token = text->substr(0, at);
  text->erase(0, at + 1);
  return token;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

std::string Utf8ToUtf16LeBytes(std::string_view text) {
  std::string out;
  Utf8ToUtf16LeBytes(text, &out);
  return out;
}

void Utf8ToUtf16LeBytes(std::string_view text, std::string* out) {
  // A UTF-8 byte gives at most one UTF-16 unit (a four-byte sequence gives two), so twice the
  // input is room enough; the text is written in place and the room cut back after.
  out->resize(text.size() * 2);
  char* at = out->data();
  auto put = [&at](char16_t c) {
    *at++ = static_cast<char>(c & 0xFF);
    *at++ = static_cast<char>(c >> 8);
  };
  size_t pos = 0;
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) put(text[pos++]);
  while (pos < text.size()) {
    char32_t cp = NextCodePoint(text, &pos);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  // The buffer was sized for the worst case, so it is cut back to the bytes put() actually wrote.
  out->resize(static_cast<size_t>(at - out->data()));
}

int CompareUtf16LeBytes(std::string_view a, std::string_view b) {
  const size_t units_a = a.size() / 2, units_b = b.size() / 2;
  const size_t common = std::min(units_a, units_b);
  for (size_t i = 0; i < common; ++i) {
    // Each unit is built from its low and high bytes and compared as a number, so 0x00 0x01 (unit
    // 0x0100) sorts after 0xFF 0x00 (unit 0x00FF).
    const unsigned ua = static_cast<uint8_t>(a[2 * i]) | static_cast<uint8_t>(a[2 * i + 1]) << 8;
    const unsigned ub = static_cast<uint8_t>(b[2 * i]) | static_cast<uint8_t>(b[2 * i + 1]) << 8;
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  // When one text is a prefix of the other, the shorter sorts first; an odd trailing byte is
  // ignored in both the length and the comparison.
  return units_a == units_b ? 0 : units_a < units_b ? -1 : 1;
}

std::u16string Utf16FromLeBytes(std::string_view bytes) {
  // Integer division drops an odd last byte.
  std::u16string out(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                   static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
  }
  return out;
}

std::string Utf16LeBytesToUtf8(std::string_view bytes) { return Utf16ToUtf8(Utf16FromLeBytes(bytes)); }

}  // namespace platform
