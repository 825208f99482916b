/*
 * Tests building script text and typed answers. It checks string literals that cannot break out of
 * their quotes or a script element, typed argument literals, the wrapped call that reports whether
 * the function exists, and how ScriptValue numbers are typed and packed into a 32-bit field.
 */
#include "platform/script.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ScriptTest, StringLiteralsEscapeEverythingThatCouldBreakOut) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\r\t", "\"line\\nfeed\\r\\t\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"</script>", "\"\\u003c/script\\u003e\""},
      {"\xED\x95\x9C", "\"\xED\x95\x9C\""},
  };
  for (const Case& c : kCases) EXPECT_EQ(JsStringLiteral(c.text), c.literal) << c.text;
}

TEST(ScriptTest, ArgumentsKeepTheirTypes) {
  EXPECT_EQ(JsArgLiteral(ScriptArg::Int(-5)), "-5");
  EXPECT_EQ(JsArgLiteral(ScriptArg::UInt(4294967295u)), "4294967295");
  EXPECT_EQ(JsArgLiteral(ScriptArg::UShort(65535)), "65535");
  EXPECT_EQ(JsArgLiteral(ScriptArg::Int64(int64_t{1} << 40)), "1099511627776");
  // 0.1 prints with 17 significant digits so it reads back exactly, and 5e9 prints without an
  // exponent.
  EXPECT_EQ(JsArgLiteral(ScriptArg::Double(0.1)), "0.10000000000000001");
  EXPECT_EQ(JsArgLiteral(ScriptArg::Double(5e9)), "5000000000");
  // The wrapper returns [false] when no such function exists on window, else [true, result].
  EXPECT_EQ(BuildScriptCall("l2w_gameEnd", {ScriptArg::UShort(275), ScriptArg::UInt(2)}),
            "(function(){var f=window[\"l2w_gameEnd\"]; if(typeof f!=='function') return "
            "[false]; return [true, f(275,2)];})()");
}

TEST(ScriptTest, AnswersKeepTheirTypes) {
  EXPECT_EQ(ScriptValue::Number(1).type, ScriptValue::Type::kInt);
  EXPECT_EQ(ScriptValue::Number(1.5).type, ScriptValue::Type::kDouble);
  // A whole number above the 32-bit range stays kDouble. -1 packs as 0xFFFFFFFF, and strings and
  // empty values pack as 0.
  EXPECT_EQ(ScriptValue::Number(4294967296.0).type, ScriptValue::Type::kDouble);
  EXPECT_EQ(ScriptValue::Number(1).ValueField32(), 1u);
  EXPECT_EQ(ScriptValue::Number(-1).ValueField32(), 0xFFFFFFFFu);
  // The boolean true is VARIANT_TRUE, not 1.
  EXPECT_EQ(ScriptValue::Bool(true).ValueField32(), 0xFFFFu);
  EXPECT_EQ(ScriptValue::Bool(false).ValueField32(), 0u);
  EXPECT_EQ(ScriptValue::String("1").ValueField32(), 0u);
  EXPECT_EQ(ScriptValue::Empty().ValueField32(), 0u);
}

}  // namespace
}  // namespace platform
