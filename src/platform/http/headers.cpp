/*
 * Looks up and changes an ordered header list held as one byte buffer plus an array of slots with
 * offsets into it. Lookups scan the slots in order and hand out views into the buffer, so growing
 * the buffer invalidates them. The inline Add falls back to addSlowly, which makes room and calls
 * Add again.
 */
#include "platform/http/headers.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <span>
#include <stdexcept>

namespace velanx::platform::http {

bool ListHasToken(std::string_view list, std::string_view token) {
  bool found = false;
  // The walk cannot stop early, so once found is set the remaining elements merely skip the
  // comparison.
  ForEachListElement(list, [&](std::string_view element) { found = found || EqualFold(element, token); });
  return found;
}

void Headers::makeRoom(size_t more) {
  const size_t at = bytes_.size();
  // Parsers bound a head to far less; this only keeps the offsets honest.
  if (more > std::numeric_limits<uint32_t>::max() / 2 - at) throw std::length_error("header list too large");
  // Growth at least doubles the need: 200 bytes held and 100 more reserve 600, while an empty list
  // asked for 30 takes 256.
  if (bytes_.capacity() >= at + more) return;
  // Room for a usual head at once, rather than growing a few bytes at a time.
  bytes_.reserve(std::max<size_t>(kUsualBytes, 2 * (at + more)));
}

uint32_t Headers::store(std::string_view bytes) {
  const size_t at = bytes_.size();
  bytes_.append(bytes.data(), bytes.size());
  return static_cast<uint32_t>(at);
}

void Headers::addSlowly(std::string_view name, std::string_view value) {
  // Growing the buffer would pull bytes of this list from under a name or value taken from it.
  if (views(name) || views(value)) {
    // The copies lie outside the buffer, so the nested Add cannot take this branch again.
    const std::string name_copy(name), value_copy(value);
    Add(name_copy, value_copy);
    return;
  }
  if (slots_.size() == slots_.capacity()) slots_.reserve(std::max<size_t>(kUsualFields, 2 * slots_.size()));
  makeRoom(name.size() + value.size());
  Add(name, value);
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto named = [&](const Slot& s) { return EqualFold(nameOf(s), name); };
  Slot* const begin = slots_.data();
  Slot* const end = begin + slots_.size();
  Slot* const first = std::find_if(begin, end, named);
  if (first == end) {
    Add(name, value);
    return;
  }
  if (views(value)) {
    const std::string value_copy(value);
    Set(name, value_copy);
    return;
  }
  // Only bytes_ can move here, so the slot pointers first and end stay valid.
  makeRoom(value.size());
  const uint32_t value_at = store(value);
  // The name's offset is untouched: setting "etag" over "ETag" keeps the old spelling.
  first->value_at = value_at;
  first->value_len = static_cast<uint32_t>(value.size());
  // Later duplicates go and the order holds: A, X, B, X becomes A, X, B.
  slots_.truncate(static_cast<size_t>(std::remove_if(first + 1, end, named) - begin));
}

void Headers::Del(std::string_view name) {
  RemoveIf([&](const HeaderField& f) { return EqualFold(f.name, name); });
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Slot& s : slots()) {
    if (EqualFold(nameOf(s), name)) return valueOf(s);
  }
  // A field with an empty value looks the same; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  const std::span<const Slot> all = slots();
  return std::any_of(all.begin(), all.end(), [&](const Slot& s) { return EqualFold(nameOf(s), name); });
}

size_t Headers::Count(std::string_view name) const {
  const std::span<const Slot> all = slots();
  return static_cast<size_t>(
      std::count_if(all.begin(), all.end(), [&](const Slot& s) { return EqualFold(nameOf(s), name); }));
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Slot& s : slots()) {
    if (EqualFold(nameOf(s), name)) out.push_back(valueOf(s));
  }
  return out;
}

bool Headers::HasToken(std::string_view name, std::string_view token) const {
  for (const Slot& s : slots()) {
    // Repeated fields are all searched, so a token in a second "Connection" field counts too.
    if (EqualFold(nameOf(s), name) && ListHasToken(valueOf(s), token)) return true;
  }
  return false;
}

}  // namespace velanx::platform::http
