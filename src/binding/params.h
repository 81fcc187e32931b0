// Constructor parameters, described once per class: each entry names a
// Python keyword and the member of the C++ parameter struct it sets, and
// its default is the struct's own. The binding's parameter table, the
// construction of the struct and saved parameters all derive from that one
// list. Knows nothing of Python.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace kestrix::py {

inline constexpr std::size_t kMaxParams = 8;

enum class ParamType { UInt, Float };

// One parameter as the binding sees it.
struct Param {
  const char* name;
  ParamType type;
  double default_value;  // integer defaults are small and exact as doubles
};

// Converted constructor arguments, by parameter position.
class ParamValues {
 public:
  std::uint64_t uint(std::size_t i) const { return uints_[i]; }
  float real(std::size_t i) const { return reals_[i]; }
  void set_uint(std::size_t i, std::uint64_t v) { uints_[i] = v; }
  void set_real(std::size_t i, float v) { reals_[i] = v; }

 private:
  std::array<std::uint64_t, kMaxParams> uints_{};
  std::array<float, kMaxParams> reals_{};
};

// One parameter of the struct P: its keyword, the C++ type of its member,
// and how to read and write that member.
template <class P>
struct ParamField {
  const char* name;
  ParamType type;
  double (*get)(const P&);
  void (*set)(P&, const ParamValues&, std::size_t position);
};

namespace detail {

template <class T>
constexpr ParamType param_type() {
  static_assert(std::is_same_v<T, std::uint64_t> || std::is_same_v<T, float>,
                "a parameter is a std::uint64_t or a float");
  return std::is_same_v<T, float> ? ParamType::Float : ParamType::UInt;
}

template <class T>
constexpr void assign(T& member, const ParamValues& v, std::size_t i) {
  if constexpr (std::is_same_v<T, float>)
    member = v.real(i);
  else
    member = v.uint(i);
}

template <class M>
struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

}  // namespace detail

// The parameter `name` stored in member `Member` of P.
template <auto Member>
constexpr auto field(const char* name) {
  using P = typename detail::MemberOf<decltype(Member)>::Class;
  using T = typename detail::MemberOf<decltype(Member)>::Type;
  return ParamField<P>{
      name, detail::param_type<T>(),
      [](const P& p) { return static_cast<double>(p.*Member); },
      [](P& p, const ParamValues& v, std::size_t i) { detail::assign(p.*Member, v, i); }};
}

// The parameter `name` stored in member `Inner` of the struct in member
// `Outer` of P (a parameter of the tracker a tracker builds on).
template <auto Outer, auto Inner>
constexpr auto field(const char* name) {
  using P = typename detail::MemberOf<decltype(Outer)>::Class;
  using T = typename detail::MemberOf<decltype(Inner)>::Type;
  return ParamField<P>{
      name, detail::param_type<T>(),
      [](const P& p) { return static_cast<double>(p.*Outer.*Inner); },
      [](P& p, const ParamValues& v, std::size_t i) { detail::assign(p.*Outer.*Inner, v, i); }};
}

// The binding's table of `fields`, defaults from a default-built P.
template <class P, std::size_t N>
constexpr std::array<Param, N> param_table(const std::array<ParamField<P>, N>& fields) {
  static_assert(N <= kMaxParams);
  std::array<Param, N> out{};
  const P defaults{};
  for (std::size_t i = 0; i < N; ++i)
    out[i] = {fields[i].name, fields[i].type, fields[i].get(defaults)};
  return out;
}

// The struct P that `values` (in the order of `fields`) describe.
template <class P, std::size_t N>
P params_from(const std::array<ParamField<P>, N>& fields, const ParamValues& values) {
  P p{};
  for (std::size_t i = 0; i < N; ++i) fields[i].set(p, values, i);
  return p;
}

}  // namespace kestrix::py
