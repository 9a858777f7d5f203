// An ordered list of HTTP header fields, as received or to be sent.
//
// Names keep the spelling they were given; every lookup compares names without regard to ASCII
// case. Values are kept as they are (no trimming, no joining). Not thread-safe; returned
// string_views stay valid until the list is next changed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velanx::platform::http {

// ASCII case-insensitive equality, as header names and tokens are compared. Inline: header
// lookups call it once per field, and most calls end at the length check.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = static_cast<unsigned char>(a[i]);
    const unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    // Letters differ by case only in the 0x20 bit; everything else must match exactly.
    if ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z') return false;
  }
  return true;
}

struct HeaderField {
  std::string name;
  std::string value;
};

class Headers {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  // Appends a field, also when one of that name exists.
  void Add(std::string_view name, std::string_view value);
  // Replaces every field of that name with one field, in the place of the first one.
  void Set(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void Del(std::string_view name);
  // Removes every field for which pred(const HeaderField&) holds, in one pass.
  template <class Pred>
  void RemoveIf(Pred pred) {
    fields_.erase(std::remove_if(fields_.begin(), fields_.end(), pred), fields_.end());
  }
  void Clear() { fields_.clear(); }

  // The first value of that name; empty when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // How many fields of that name there are.
  size_t Count(std::string_view name) const;
  // Every value of that name, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Whether a field of that name holds the token in its comma-separated list
  // ("Connection: keep-alive, Upgrade" holds "upgrade").
  bool HasToken(std::string_view name, std::string_view token) const;

  size_t Size() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

 private:
  static constexpr size_t kUsualFields = 16;
  std::vector<HeaderField> fields_;
};

// Whether the comma-separated list holds the token (ASCII case-insensitive, spaces and tabs
// around the elements ignored).
bool ListHasToken(std::string_view list, std::string_view token);

}  // namespace velanx::platform::http
