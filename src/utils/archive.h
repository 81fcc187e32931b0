// Saving and restoring tracker state: a small binary archive.
//
// Every state type lists its fields once, in a member template
//
//   template <class Ar> void fields(Ar& ar) { ar(a, b, c); }
//
// and the same list drives both directions: StateWriter appends each field,
// StateReader reads it back. The reader trusts nothing: each count is checked
// against the bytes left before anything is allocated for it, each enum value
// against its largest live value, and a type may add its own checks with
// ar.check(condition, message), which the writer ignores. Every failure is a
// CorruptState exception.
//
// A document is sealed: magic, version, body, CRC-32 of everything before
// it. docs/state-format.md describes the layout.
//
// Every NaN is written as the one quiet NaN (utils/ieee.h): the sign and
// payload of a NaN that arithmetic made are the processor's, and nothing the
// trackers compute depends on them, so the same state gives the same bytes on
// every architecture. The reader takes NaNs as they come.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/errors.h"
#include "utils/ieee.h"

namespace kestrix {

// A state that cannot be restored: truncated, damaged, from another version
// or inconsistent. The caller's input, so an InvalidInput.
class CorruptState : public InvalidInput {
 public:
  using InvalidInput::InvalidInput;
};

// Sizes and offsets are saved as they are held: 64-bit.
static_assert(sizeof(std::size_t) == 8, "the state layout assumes a 64-bit size_t");

inline constexpr std::uint32_t kStateMagic = 0x5453584bu;  // "KXST" read as little endian
inline constexpr std::uint32_t kStateVersion = 2;

// CRC-32 (the zlib polynomial) of `bytes`.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);

// An enum field and its largest value that a saved state may hold.
template <class E>
struct EnumField {
  E& value;
  E max;
};
template <class E>
  requires std::is_enum_v<E>
EnumField<E> enum_field(E& value, E max) {
  return {value, max};
}

template <class T, class Ar>
concept HasFields = requires(T& t, Ar& ar) { t.fields(ar); };

class StateWriter {
 public:
  static constexpr bool loading = false;

  StateWriter();

  template <class... T>
  void operator()(const T&... values) {
    (put(values), ...);
  }
  void check(bool, const char*) {}
  void put_string(const std::string& s);

  // The sealed document: header, body, checksum. The writer is spent.
  std::vector<std::uint8_t> finish();

 private:
  template <class T>
    requires std::is_integral_v<T>
  void put(T v) {
    using U = std::make_unsigned_t<T>;
    auto u = static_cast<U>(v);
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      out_.push_back(static_cast<std::uint8_t>(u & 0xffu));
      if constexpr (sizeof(T) > 1) u >>= 8;
    }
  }
  void put(bool v) { put(static_cast<std::uint8_t>(v ? 1 : 0)); }
  void put(float v) { put(std::bit_cast<std::uint32_t>(one_nan(v))); }
  template <class E>
  void put(const EnumField<E>& e) {
    put(static_cast<std::underlying_type_t<E>>(e.value));
  }
  template <class T, std::size_t N>
  void put(const std::array<T, N>& a) {
    for (const T& v : a) put(v);
  }
  template <class T>
  void put(const std::optional<T>& o) {
    put(o.has_value());
    if (o) put(*o);
  }
  template <class T>
  void put(const std::vector<T>& v) {
    put_sequence(v);
  }
  template <class T>
  void put(const std::deque<T>& v) {
    put_sequence(v);
  }
  // Entries in ascending key order, so equal maps give equal bytes.
  template <class K, class V>
  void put(const std::unordered_map<K, V>& m) {
    std::vector<const typename std::unordered_map<K, V>::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    put(static_cast<std::uint64_t>(entries.size()));
    for (const auto* e : entries) {
      put(e->first);
      put(e->second);
    }
  }
  template <class T>
    requires HasFields<T, StateWriter>
  void put(const T& t) {
    // The field list takes its object by reference in both directions; the
    // writer only reads through it.
    const_cast<T&>(t).fields(*this);
  }
  template <class S>
  void put_sequence(const S& s) {
    put(static_cast<std::uint64_t>(s.size()));
    using T = typename S::value_type;
    if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                  std::is_same_v<S, std::vector<T>> && std::endian::native == std::endian::little) {
      // The bytes as held are the bytes as saved, but for NaNs.
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
      out_.insert(out_.end(), bytes, bytes + s.size() * sizeof(T));
      if constexpr (std::is_floating_point_v<T>) {
        static_assert(std::is_same_v<T, float>, "states hold 32-bit floats only");
        one_nan_in_place(std::span(out_).last(s.size() * sizeof(T)));
      }
    } else {
      for (const auto& v : s) put(v);
    }
  }

  // Rewrites every NaN among the little-endian floats of `bytes`.
  static void one_nan_in_place(std::span<std::uint8_t> bytes);

  std::vector<std::uint8_t> out_;
};

class StateReader {
 public:
  static constexpr bool loading = true;

  // Checks the magic, the version and the checksum of a sealed document.
  explicit StateReader(std::span<const std::uint8_t> document);
  // The reader views its document, which must outlive it.
  explicit StateReader(std::vector<std::uint8_t>&&) = delete;

  template <class... T>
  void operator()(T&&... values) {
    (get(std::forward<T>(values)), ...);
  }
  void check(bool condition, const char* message) {
    if (!condition) fail(message);
  }
  std::string get_string(std::size_t max_length);
  std::size_t remaining() const { return body_.size() - pos_; }
  // Throws unless the whole body has been read.
  void finish() const;

  [[noreturn]] static void fail(const char* message);

 private:
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > remaining()) fail("state truncated");
    const auto s = body_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A count of entries that take at least `min_bytes` each.
  std::size_t get_count(std::size_t min_bytes) {
    std::uint64_t n = 0;
    get(n);
    if (n > remaining() / min_bytes) fail("state count exceeds its data");
    return static_cast<std::size_t>(n);
  }

  template <class T>
    requires std::is_integral_v<T>
  void get(T& v) {
    using U = std::make_unsigned_t<T>;
    const auto s = take(sizeof(T));
    U u = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
      if constexpr (sizeof(T) > 1) u <<= 8;
      u |= static_cast<U>(s[i]);
    }
    v = static_cast<T>(u);
  }
  void get(bool& v) {
    std::uint8_t b = 0;
    get(b);
    if (b > 1) fail("state flag is neither 0 nor 1");
    v = b == 1;
  }
  void get(float& v) {
    std::uint32_t u = 0;
    get(u);
    v = std::bit_cast<float>(u);
  }
  template <class E>
  void get(EnumField<E>& e) {
    using U = std::underlying_type_t<E>;
    U u{};
    get(u);
    if (u > static_cast<U>(e.max)) fail("state enum value out of range");
    e.value = static_cast<E>(u);
  }
  template <class E>
  void get(EnumField<E>&& e) {
    get(e);
  }
  template <class T, std::size_t N>
  void get(std::array<T, N>& a) {
    for (T& v : a) get(v);
  }
  template <class T>
  void get(std::optional<T>& o) {
    bool present = false;
    get(present);
    if (!present) {
      o.reset();
      return;
    }
    get(o.emplace());
  }
  template <class T>
  void get(std::vector<T>& v) {
    get_sequence(v);
  }
  template <class T>
  void get(std::deque<T>& v) {
    get_sequence(v);
  }
  template <class K, class V>
  void get(std::unordered_map<K, V>& m) {
    m.clear();
    const std::size_t n = get_count(sizeof(K) + 1);
    K previous{};
    for (std::size_t i = 0; i < n; ++i) {
      K key{};
      get(key);
      if (i > 0 && !(previous < key)) fail("state map keys not strictly ascending");
      previous = key;
      get(m[key]);
    }
  }
  template <class T>
    requires HasFields<T, StateReader>
  void get(T& t) {
    t.fields(*this);
  }
  template <class S>
  void get_sequence(S& s) {
    using T = typename S::value_type;
    s.clear();
    if constexpr (std::is_arithmetic_v<T>) {
      const std::size_t n = get_count(sizeof(T));
      s.resize(n);
      if constexpr (!std::is_same_v<T, bool> && std::is_same_v<S, std::vector<T>> &&
                    std::endian::native == std::endian::little) {
        const auto bytes = take(n * sizeof(T));
        if (n > 0) std::memcpy(s.data(), bytes.data(), bytes.size());
      } else {
        for (T& v : s) get(v);
      }
    } else {
      // Every entry takes at least one byte, so a count that passes cannot
      // make the loop outlast the data.
      const std::size_t n = get_count(1);
      for (std::size_t i = 0; i < n; ++i) get(s.emplace_back());
    }
  }

  std::span<const std::uint8_t> body_;
  std::size_t pos_ = 0;
};

}  // namespace kestrix
