/*
 * Builds the JavaScript that calls a global page function with typed arguments, and classifies
 * what such a call returns. BuildScriptCall quotes the function name and each argument through
 * JsArgLiteral and JsStringLiteral, so argument text stays data. ScriptValue::Number sorts numbers
 * into kInt or kDouble, and ValueField32 packs a ScriptValue into a 32-bit variant field.
 */
#include "platform/script.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace platform {

// 3.0 becomes kInt 3, while 3.5, 2147483648 (one past the int32 maximum), NaN and infinities stay
// kDouble; real keeps the double either way.
ScriptValue ScriptValue::Number(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && v >= std::numeric_limits<int32_t>::min() &&
      v <= std::numeric_limits<int32_t>::max()) {
    return {Type::kInt, static_cast<int64_t>(v), v, {}};
  }
  return {Type::kDouble, 0, v, {}};
}

uint32_t ScriptValue::ValueField32() const {
  switch (type) {
    case Type::kInt:
      return static_cast<uint32_t>(integer);
    case Type::kBool:
      return integer != 0 ? 0xFFFFu : 0u;
    case Type::kDouble: {
      uint64_t bits;
      // The bits are copied, not converted: 1.0 has bits 0x3FF0000000000000, so its field is 0.
      std::memcpy(&bits, &real, sizeof(bits));
      return static_cast<uint32_t>(bits);
    }
    default:
      return 0;
  }
}

std::string JsStringLiteral(std::string_view utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    char buffer[8];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else if (c == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '<' || c == '>') {
      // Keeps the text inert if a caller ever embeds it in markup.
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

std::string JsArgLiteral(const ScriptArg& arg) {
  switch (arg.type) {
    case ScriptArg::Type::kString:
      return JsStringLiteral(arg.text);
    case ScriptArg::Type::kDouble: {
      // The named globals replace printf's nan and inf, which are not JavaScript; 17 significant
      // digits let a double round-trip exactly.
      if (std::isnan(arg.real)) return "NaN";
      if (std::isinf(arg.real)) return arg.real > 0 ? "Infinity" : "-Infinity";
      char buffer[40];
      std::snprintf(buffer, sizeof(buffer), "%.17g", arg.real);
      return buffer;
    }
    default:
      return std::to_string(arg.integer);
  }
}

std::string BuildScriptCall(std::string_view function, const std::vector<ScriptArg>& args) {
  // Function "Go" with Int(1) and String("a") gives (function(){var f=window["Go"]; if(typeof
  // f!=='function') return [false]; return [true, f(1,"a")];})().
  std::string call = "(function(){var f=window[" + JsStringLiteral(function) +
                     "]; if(typeof f!=='function') return [false]; return [true, f(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) call += ",";
    call += JsArgLiteral(args[i]);
  }
  call += ")];})()";
  return call;
}

}  // namespace platform
