// Typed arguments and answers of page function calls, and the JavaScript that carries them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The argument types that page functions receive.
struct ScriptArg {
  enum class Type { kInt, kUInt, kUShort, kInt64, kDouble, kString };

  static ScriptArg Int(int32_t v) { return {Type::kInt, v, 0, {}}; }
  static ScriptArg UInt(uint32_t v) { return {Type::kUInt, v, 0, {}}; }
  static ScriptArg UShort(uint16_t v) { return {Type::kUShort, v, 0, {}}; }
  static ScriptArg Int64(int64_t v) { return {Type::kInt64, v, 0, {}}; }
  static ScriptArg Double(double v) { return {Type::kDouble, 0, v, {}}; }
  static ScriptArg String(std::string v) { return {Type::kString, 0, 0, std::move(v)}; }

  Type type;
  int64_t integer;   // kInt, kUInt, kUShort, kInt64
  double real;       // kDouble
  std::string text;  // kString, UTF-8
};

// What a page function returned, with its script type kept: a string is a string and the boolean
// true is not the number 1. Integral numbers within 32 bits are kInt, other numbers kDouble.
struct ScriptValue {
  enum class Type { kEmpty, kBool, kInt, kDouble, kString, kObject };

  static ScriptValue Empty() { return {}; }
  static ScriptValue Bool(bool v) { return {Type::kBool, v ? 1 : 0, 0, {}}; }
  static ScriptValue Number(double v);
  static ScriptValue String(std::string v) { return {Type::kString, 0, 0, std::move(v)}; }
  static ScriptValue Object() { return {Type::kObject, 0, 0, {}}; }

  bool IsString() const { return type == Type::kString; }
  // The 32-bit value field of the answer as an automation variant would hold it: an integer as
  // itself, true as 0xFFFF (VARIANT_TRUE), false 0, a double its low 32 bits, anything else 0.
  uint32_t ValueField32() const;

  Type type = Type::kEmpty;
  int64_t integer = 0;
  double real = 0;
  std::string text;
};

// A JavaScript string literal for UTF-8 text. Quotes, backslashes, control characters, NUL and
// the line separators U+2028/U+2029 are escaped, so the literal is valid in any script position.
std::string JsStringLiteral(std::string_view utf8);

// A JavaScript literal for one argument (numbers as decimals, doubles with 17 digits).
std::string JsArgLiteral(const ScriptArg& arg);

// The expression that calls a global page function and tells a missing function apart from one
// that returns undefined: it evaluates to [false] or to [true, answer].
std::string BuildScriptCall(std::string_view function, const std::vector<ScriptArg>& args);

}  // namespace platform
