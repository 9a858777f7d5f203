// The "%s %d" scanner: a word, white space, a signed 64-bit decimal integer.
//
// The input is read as UTF-8 (bad bytes read as U+FFFD and are stored as such in the word).
// Errors are the texts "EOF", "unexpected newline", "newline in input does not match format",
// "expected integer", and a range error ending in "value out of range". Whatever follows the
// integer's last digit is ignored. On failure the outputs may be partly filled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace velanx::platform::text {

Status ScanWordInt(std::string_view input, std::string& word, int64_t& number);

}  // namespace velanx::platform::text
