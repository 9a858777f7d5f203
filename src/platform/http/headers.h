// An ordered list of HTTP header fields, as received or to be sent.
//
// Names keep the spelling they were given; every lookup compares names without regard to ASCII
// case. Values are kept as they are (no trimming, no joining). Not thread-safe; returned
// string_views stay valid until the list is next changed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velanx::platform::http {

namespace detail {

// The eight bytes with ASCII capitals lowered, all at once: bytes >= 'A' and <= 'Z' (of those
// below 0x80) get the 0x20 bit.
inline uint64_t LowerAscii8(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const uint64_t low7 = x & kLow7;
  const uint64_t from_a = low7 + 0x3f3f3f3f3f3f3f3fULL;  // high bit set from 'A' (0x41) up
  const uint64_t past_z = low7 + 0x2525252525252525ULL;  // ... from '[' (0x5b) up
  const uint64_t upper = from_a & ~past_z & ~x & kHigh;
  return x | (upper >> 2);
}

inline uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The bytes of a text of 1 to 8 bytes in one word, each byte whole in a byte of the word, so that
// the word can be lowered as one. Overlapping loads take the place of a memcpy of variable length,
// which is a library call: two texts of the same length give equal words exactly when their
// bytes are equal (some bytes are simply loaded twice).
inline uint64_t LoadShort(const char* p, size_t n) {
  if (n >= 4) {
    uint32_t lo;
    uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return lo | uint64_t{hi} << 32;
  }
  const auto at = [p](size_t k) { return uint64_t{static_cast<unsigned char>(p[k])}; };
  return at(0) | at(n / 2) << 8 | at(n - 1) << 16;
}

}  // namespace detail

// ASCII case-insensitive equality, as header names and tokens are compared. Always inline: header
// lookups call it once per field, and most calls end at the length check; against a literal, the
// length is known past that check and the literal's words are constants. The rest compare eight
// bytes at a time rather than one: names like "Content-Length" are compared on every request.
[[gnu::always_inline]] inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (n == 0) return true;
  const auto same = [](uint64_t x, uint64_t y) { return x == y || detail::LowerAscii8(x) == detail::LowerAscii8(y); };
  if (n <= 8) return same(detail::LoadShort(a.data(), n), detail::LoadShort(b.data(), n));
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (!same(detail::Load8(a.data() + i), detail::Load8(b.data() + i))) return false;
  }
  // The last eight bytes, which may overlap the word before.
  return same(detail::Load8(a.data() + n - 8), detail::Load8(b.data() + n - 8));
}

// The characters of a token (RFC 9110 section 5.6.2), as a table: checked for every byte of every
// field name sent.
inline constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// Whether the text may hold a control character (below space, tab included, or DEL), eight
// bytes at a time: field values are nearly always clean, and every value sent is scanned. A text that is not a whole
// number of words ends with one word that overlaps the one before, or, when shorter than a word, is loaded as LoadShort
// gives it.
inline bool MayHoldControl(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto holds = [](uint64_t x) {
    const uint64_t below_space = (x - kOnes * 0x20) & ~x & kHigh;
    const uint64_t del = x ^ (kOnes * 0x7f);
    const uint64_t is_del = (del - kOnes) & ~del & kHigh;
    return (below_space | is_del) != 0;
  };
  const size_t n = v.size();
  if (n < 8) {
    if (n == 0) return false;
    // Below four bytes, LoadShort fills three; the others become letters.
    const uint64_t x = detail::LoadShort(v.data(), n) | (n < 4 ? 0x4141414141000000ULL : 0);
    return holds(x);
  }
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (holds(detail::Load8(v.data() + i))) return true;
  }
  return holds(detail::Load8(v.data() + n - 8));
}

// One field of a list: views into the list's storage, valid until the list is next changed.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

namespace detail {

// A growable array of trivially copyable elements in 16 bytes (a vector takes 24, a string 32):
// a header list sits in every request, reply and parser, and in the coroutine frames that hold
// them.
template <class T>
class PackedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PackedArray() = default;
  PackedArray(const PackedArray& o) : data_(allocate(o.size_)), size_(o.size_), cap_(o.size_) {
    if (size_ > 0) std::memcpy(data_, o.data_, size_ * sizeof(T));
  }
  PackedArray(PackedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  PackedArray& operator=(const PackedArray& o) {
    if (this != &o) *this = PackedArray(o);
    return *this;
  }
  PackedArray& operator=(PackedArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~PackedArray() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return cap_; }
  void clear() { size_ = 0; }
  // Drops the elements from n on.
  void truncate(size_t n) { size_ = static_cast<uint32_t>(std::min<size_t>(n, size_)); }

  // Capacity for at least n elements; moves them when it grows.
  void reserve(size_t n) {
    if (n <= cap_) return;
    if (n > std::numeric_limits<uint32_t>::max()) throw std::length_error("header list too large");
    T* const grown = allocate(n);
    if (size_ > 0) std::memcpy(grown, data_, size_ * sizeof(T));
    release();
    data_ = grown;
    cap_ = static_cast<uint32_t>(n);
  }
  // Appends n elements from src; the capacity must hold them.
  void append(const T* src, size_t n) {
    if (n > 0) std::memcpy(data_ + size_, src, n * sizeof(T));
    size_ += static_cast<uint32_t>(n);
  }
  // Appends one element; the capacity must hold it.
  void push(const T& v) { data_[size_++] = v; }

 private:
  // Raw storage, released with its size: the allocator then need not look the size up, as it
  // must for an unsized delete[].
  static T* allocate(size_t n) { return n > 0 ? static_cast<T*>(::operator new(n * sizeof(T))) : nullptr; }
  void release() noexcept {
    if (data_ == nullptr) return;
#if defined(__cpp_sized_deallocation)
    ::operator delete (data_, size_t{cap_} * sizeof(T));
#else
    ::operator delete(data_);  // a compiler without sized deallocation (clang by default)
#endif
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
};

}  // namespace detail

// The fields' bytes sit back to back in one buffer, indexed by small slots. A request or reply
// head costs two allocations and a few hundred bytes, not two strings per field in 64-byte
// slots; copying a list is two block copies; walking it touches a few cache lines; and the list
// itself takes 32 bytes.
// Replacing or removing fields leaves their old bytes unused in the buffer until the list is
// cleared: lists live for one request and are changed a handful of times.
class Headers {
  struct Slot {
    uint32_t name_at;
    uint32_t name_len;
    uint32_t value_at;
    uint32_t value_len;
  };

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = HeaderField;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = HeaderField;

    struct Arrow {
      HeaderField field;
      const HeaderField* operator->() const { return &field; }
    };

    const_iterator() = default;
    HeaderField operator*() const { return list_->fieldAt(*slot_); }
    Arrow operator->() const { return Arrow{**this}; }
    const_iterator& operator++() {
      ++slot_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++slot_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return slot_ == o.slot_; }

   private:
    friend class Headers;
    const_iterator(const Headers* list, const Slot* slot) : list_(list), slot_(slot) {}
    const Headers* list_ = nullptr;
    const Slot* slot_ = nullptr;
  };

  // Appends a field, also when one of that name exists. Inline, with the list's room checked
  // once: every field of every request and reply passes here, a few times over.
  void Add(std::string_view name, std::string_view value) {
    const size_t need = name.size() + value.size();
    if (slots_.size() == slots_.capacity() || bytes_.capacity() - bytes_.size() < need || views(name) || views(value)) {
      addSlowly(name, value);
      return;
    }
    const auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.append(name.data(), name.size());
    bytes_.append(value.data(), value.size());
    slots_.push(Slot{at, static_cast<uint32_t>(name.size()), at + static_cast<uint32_t>(name.size()),
                     static_cast<uint32_t>(value.size())});
  }
  // Replaces every field of that name with one field, in the place of the first one.
  void Set(std::string_view name, std::string_view value);
  // Removes every field of that name.
  void Del(std::string_view name);
  // Removes every field for which pred(HeaderField) holds, in one pass. Fields' bytes stay where
  // they are, so views taken from the list before stay valid while pred runs.
  template <class Pred>
  void RemoveIf(Pred pred) {
    Slot* const first = slots_.data();
    Slot* const last = first + slots_.size();
    slots_.truncate(
        static_cast<size_t>(std::remove_if(first, last, [&](const Slot& s) { return pred(fieldAt(s)); }) - first));
    if (slots_.size() == 0) bytes_.clear();
  }
  void Clear() {
    slots_.clear();
    bytes_.clear();
  }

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

  size_t Size() const { return slots_.size(); }
  // The memory the list holds for names and values, used or not.
  size_t ByteCapacity() const { return bytes_.capacity(); }
  bool Empty() const { return slots_.size() == 0; }
  const_iterator begin() const { return const_iterator(this, slots_.data()); }
  const_iterator end() const { return const_iterator(this, slots_.data() + slots_.size()); }

 private:
  std::string_view nameOf(const Slot& s) const { return std::string_view(bytes_.data() + s.name_at, s.name_len); }
  std::string_view valueOf(const Slot& s) const { return std::string_view(bytes_.data() + s.value_at, s.value_len); }
  HeaderField fieldAt(const Slot& s) const { return HeaderField{nameOf(s), valueOf(s)}; }
  std::span<const Slot> slots() const { return {slots_.data(), slots_.size()}; }
  // Whether the bytes lie in this list's buffer.
  bool views(std::string_view bytes) const {
    const std::less<const char*> before;
    return !bytes.empty() && !before(bytes.data(), bytes_.data()) &&
           before(bytes.data(), bytes_.data() + bytes_.size());
  }
  // Add when the list must grow first, or when the field's bytes come from the list itself.
  void addSlowly(std::string_view name, std::string_view value);
  // Makes room for more bytes, which may move the buffer.
  void makeRoom(size_t more);
  // Appends bytes to the buffer, which must have room, and gives their offset.
  uint32_t store(std::string_view bytes);

  static constexpr size_t kUsualFields = 16;
  static constexpr size_t kUsualBytes = 256;

  detail::PackedArray<char> bytes_;
  detail::PackedArray<Slot> slots_;
};

// The text without the spaces and tabs (optional white space) at either end.
inline std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(element) for each element of a comma-separated list, trimmed; empty ones too. A plain
// loop: field lists are a word or two, shorter than what a call to find pays off for.
template <class F>
void ForEachListElement(std::string_view list, F&& f) {
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] != ',') continue;
    f(TrimSpaceTab(list.substr(start, i - start)));
    start = i + 1;
  }
}

// Control characters other than tab (DEL included), which end or split a field on the wire.
inline bool IsUnsafeInValue(unsigned char u) { return (u < 0x20 && u != '\t') || u == 0x7f; }

// Whether the comma-separated list holds the token (ASCII case-insensitive, spaces and tabs
// around the elements ignored).
bool ListHasToken(std::string_view list, std::string_view token);

}  // namespace velanx::platform::http
