#include "platform/http/headers.h"

#include <algorithm>

namespace velanx::platform::http {
namespace {

std::string_view trimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool ListHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view element = trimSpaceTab(list.substr(0, comma));
    if (EqualFold(element, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

void Headers::Add(std::string_view name, std::string_view value) {
  // Room for a usual header at once, rather than growing through 1, 2, 4, 8 and 16 fields.
  if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  fields_.push_back(HeaderField{std::string(name), std::string(value)});
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto first =
      std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); });
  if (first == fields_.end()) {
    Add(name, value);
    return;
  }
  first->value.assign(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); }),
                fields_.end());
}

void Headers::Del(std::string_view name) {
  fields_.erase(
      std::remove_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); }),
      fields_.end());
}

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); });
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(
      std::count_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); }));
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name) && ListHasToken(f.value, token)) return true;
  }
  return false;
}

}  // namespace velanx::platform::http
