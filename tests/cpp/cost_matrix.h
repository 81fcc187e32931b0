// Small cost matrices and match lists written out in tests.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "utils/geometry.h"

namespace kestrix::testing {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
using Idx = std::vector<std::size_t>;

// A matrix from its rows, e.g. matrix({{0.1f, 0.9f}, {0.8f, 0.2f}}).
inline CostMatrix matrix(std::initializer_list<std::initializer_list<float>> rows) {
  CostMatrix m(rows.size(), rows.size() ? rows.begin()->size() : 0);
  std::size_t r = 0;
  for (const auto& row : rows) {
    std::size_t c = 0;
    for (float v : row) m(r, c++) = v;
    ++r;
  }
  return m;
}

}  // namespace kestrix::testing
