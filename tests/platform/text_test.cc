#include "platform/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TextTest, Utf8Utf16RoundTripAndRepair) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  };
  const Case kCases[] = {
      {"ascii", "abc", u"abc"},
      {"two-byte", "\xC3\xA9", u"\u00E9"},
      {"three-byte", "\xED\x95\x9C", u"\uD55C"},
      {"astral", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.name;
    EXPECT_EQ(Utf16Length(c.utf8), c.utf16.size()) << c.name;
  }
  // Broken input is repaired with U+FFFD, never dropped or read past its end.
  EXPECT_EQ(Utf8ToUtf16("a\xC3"), u"a\uFFFD");
  EXPECT_EQ(Utf8ToUtf16("\xE0\x80\x80"), u"\uFFFD\uFFFD\uFFFD");  // overlong
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // encoded surrogate
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, 0xD800)), "\xEF\xBF\xBD");
}

// The little-endian byte forms agree with the UTF-16 strings they stand for: written into a
// buffer that held a longer text, and compared by code unit (not byte: 0x0100 sorts after 0x00FF
// although its first byte is smaller).
TEST(TextTest, Utf16LeBytesMatchTheWideForms) {
  const std::string kTexts[] = {"", "abc", "\xC3\xA9t\xC3\xA9", "\xED\x95\x9C", "\xF0\x9F\x98\x80x",
                                "a\xC3", "\xE0\x80\x80", "\xC4\x80", "\xC3\xBF", "ab"};
  std::string reused(64, 'z');
  for (const std::string& a : kTexts) {
    const std::u16string wide = Utf8ToUtf16(a);
    Utf8ToUtf16LeBytes(a, &reused);
    EXPECT_EQ(Utf16FromLeBytes(reused), wide) << a;
    EXPECT_EQ(reused, Utf8ToUtf16LeBytes(a)) << a;
    for (const std::string& b : kTexts) {
      const std::u16string other = Utf8ToUtf16(b);
      const int expected = wide < other ? -1 : wide == other ? 0 : 1;
      EXPECT_EQ(CompareUtf16LeBytes(Utf8ToUtf16LeBytes(a), Utf8ToUtf16LeBytes(b)), expected) << a << " vs " << b;
    }
  }
}

TEST(TextTest, NumberRules) {
  struct Case {
    const char* text;
    int32_t decimal;
    uint32_t auto_base;
  };
  const Case kCases[] = {
      {"", 0, 0},
      {"abc", 0, 0},
      {"1024", 1024, 1024},
      {"700px", 700, 700},
      {"-1", -1, 0xFFFFFFFFu},
      {"+12", 12, 12},
      {"0x1F", 0, 31},
      {"010", 10, 8},
      {"09", 9, 0},  // octal stops at 9
      {" 5", 0, 5},  // the decimal rule does not skip blanks
      {"99999999999", 2147483647, 0xFFFFFFFFu},
      {"-99999999999", -2147483647 - 1, 0xFFFFFFFFu},  // overflow saturates, like strtoul
      {"0x", 0, 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ParseDecimalPrefix(c.text), c.decimal) << c.text;
    EXPECT_EQ(ParseAutoBase(c.text), c.auto_base) << c.text;
  }
}

TEST(TextTest, ColoursPutRedInTheLowByte) {
  EXPECT_EQ(ParseColour("0xFFFFFF"), 0xFFFFFFu);
  EXPECT_EQ(ParseColour("0x000000"), 0u);
  EXPECT_EQ(ParseColour("0x112233"), 0x332211u);
  EXPECT_EQ(ParseColour("0xFF0000"), 0x0000FFu);
}

TEST(TextTest, SplitRule) {
  struct Case {
    const char* text;
    char separator;
    const char* token;
    const char* rest;
  };
  const Case kCases[] = {
      {"", '|', "", ""},
      {"close", '|', "", "close"},
      {"|close", '|', "", "close"},
      {"a|b|c", '|', "a", "b|c"},
      {"a|", '|', "a", ""},
      {"1024,700", ',', "1024", "700"},
  };
  for (const Case& c : kCases) {
    std::string text = c.text;
    EXPECT_EQ(SplitToken(&text, c.separator), c.token) << c.text;
    EXPECT_EQ(text, c.rest) << c.text;
  }
}

TEST(TextTest, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(AsciiUpper("abcXYZ\xC3\xA9"), "ABCXYZ\xC3\xA9");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("Hkey_Local_Machine", "HKEY_LOCAL_MACHINE"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("\xC3\xA9", "\xC3\x89"));
}

}  // namespace
}  // namespace platform
