// The vector scan for signalling NaNs against the value-by-value check, with
// the NaN in every lane and in the tail, for the bit patterns at the edges.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "utils/ieee.h"
#include "utils/signalling_nan.h"

namespace kestrix {
namespace {

bool literal_scan(const std::vector<float>& v) {
  for (float x : v)
    if (is_signalling_nan(x)) return true;
  return false;
}

TEST(SignallingNanScan, AgreesWithTheValueByValueCheckEverywhere) {
  const std::uint32_t patterns[] = {
      0x7f800001, 0xff800001, 0x7fbfffff, 0xffbfffff,  // signalling, both signs
      0x7f800000, 0xff800000, 0x7fc00000, 0xffc00000,  // infinities, quiet NaNs
      0x7fc00001, 0x7f7fffff, 0x00000001, 0x80000000,  // quiet payload, finite
  };
  for (std::size_t count : {0u, 1u, 3u, 4u, 5u, 8u, 11u, 16u, 17u}) {
    std::vector<float> clean(count, 1.5f);
    EXPECT_FALSE(has_signalling_nan(clean.data(), count));
    for (std::size_t at = 0; at < count; ++at)
      for (std::uint32_t bits : patterns) {
        std::vector<float> v = clean;
        v[at] = std::bit_cast<float>(bits);
        EXPECT_EQ(has_signalling_nan(v.data(), count), literal_scan(v))
            << "count " << count << " at " << at << " bits " << std::hex << bits;
      }
  }
}

}  // namespace
}  // namespace kestrix
