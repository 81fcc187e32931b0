// IEEE 754 helpers shared by all geometry and matching code.
//
// min_num / max_num follow minNum / maxNum: a NaN operand yields the other
// operand, and when the operands compare equal the first one is returned
// (so only the sign of a zero can depend on the operand order).
// total_order_key maps a float to an integer whose ordering is the IEEE
// totalOrder predicate: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
// cost_order_key is the order in which matching takes costs: totalOrder,
// except that every NaN, whatever its sign and payload, is one value above
// +inf. The sign of a NaN that arithmetic produces depends on the processor
// and on the operand order the compiler picks, so it must never decide a
// match.
#pragma once

#include <bit>
#include <cstdint>
#include <climits>
#include <limits>

namespace kestrix {

inline float min_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

inline float max_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b > a ? b : a;
}

inline std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  // Negative values: flip the magnitude bits so larger magnitudes sort lower.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

inline constexpr std::int32_t kNanCostKey = INT32_MAX;  // above +inf (0x7f800000)

inline std::int32_t cost_order_key(float x) {
  return x != x ? kNanCostKey : total_order_key(x);
}

inline bool total_order_less(float a, float b) {
  return total_order_key(a) < total_order_key(b);
}

// True for a NaN whose quiet bit is clear. Loads and stores keep such a NaN
// as it is, but arithmetic and conversions make it quiet.
inline bool is_signalling_nan(float x) {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  return (bits & 0x7fc00000u) == 0x7f800000u && (bits & 0x003fffffu) != 0;
}

// The one quiet NaN (0x7fc00000) that stands for every NaN where values leave
// the tracking: in reported rows and in saved states. The sign and payload of
// a NaN that arithmetic makes are the processor's (x86-64 sets the sign, ARM
// clears it) and depend on the operand order a compiler picks; the same
// value must give the same bits from every build.
inline constexpr float kOneNan = std::numeric_limits<float>::quiet_NaN();
static_assert(std::bit_cast<std::uint32_t>(kOneNan) == 0x7fc00000u);

// `x`, or the one quiet NaN when `x` is any NaN.
inline float one_nan(float x) { return x != x ? kOneNan : x; }

// `x` as a conversion through double gives it: a signalling NaN comes out
// quiet, with its sign and payload; any other value is unchanged.
inline float quieted(float x) {
  return is_signalling_nan(x) ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(x) | 0x00400000u)
                              : x;
}

}  // namespace kestrix
