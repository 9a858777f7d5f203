// Text forms of values and the small printf used by log lines and console messages.
//
// Operand form (ToText / Join): a text unchanged, an integer in decimal, an error as its message;
// operands joined by single spaces. Format form (Format): "%s" and "%v" insert the text form,
// "%d" the decimal form, "%q" the double-quoted form of Quote(), "%%" a percent sign.
#pragma once

#include <array>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/result.h"

namespace velanx::platform::text {

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const char* s) { return std::string(s); }
inline std::string ToText(char c) { return std::string(1, c); }
inline std::string ToText(const Error& e) { return e.Message(); }
inline std::string ToText(const std::error_code& ec) { return ec.message(); }
// Integers other than char and bool, which have forms of their own.
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, char> && !std::same_as<T, bool>;
template <PlainInteger T>
std::string ToText(T v) {
  return std::to_string(v);
}
inline std::string ToText(bool b) { return b ? "true" : "false"; }

// Operands in their text form, separated by single spaces.
template <class... A>
std::string Join(const A&... operands) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : " "), out += ToText(operands), first = false), ...);
  return out;
}

// Fills fmt with already-converted texts. Missing operands show as "%!v(MISSING)",
// unknown verbs as "%!c(BADVERB)"; extra operands are ignored.
std::string FormatTexts(std::string_view fmt, std::span<const std::string> args);

template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  const std::array<std::string, sizeof...(A)> texts{ToText(args)...};
  return FormatTexts(fmt, texts);
}

// The double-quoted form: the text between double quotes, with backslash escapes for quotes and
// backslashes (\" \\), control characters (\n, \t and the like, else \xHH), other non-printable
// characters (\uHHHH, \UHHHHHHHH) and invalid UTF-8 bytes (\xHH); printable non-ASCII
// characters stay as they are.
std::string Quote(std::string_view s);

}  // namespace velanx::platform::text
