// Track ids: each tracker issues them from its own counter, from 1, one per
// started track, and never reuses one. They stay within the signed 64-bit
// range, so that every way out (Python ints, int64 arrays) carries them as
// they are.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "utils/errors.h"

namespace kestrix {

inline constexpr std::uint64_t kMaxTrackId = std::numeric_limits<std::int64_t>::max();

// Refuses a frame of `detections` when fewer ids are left after `next_id`
// than it could start tracks. Called before the frame changes anything.
inline void require_track_ids(std::uint64_t next_id, std::size_t detections) {
  if (next_id > kMaxTrackId + 1 || detections > kMaxTrackId + 1 - next_id)
    throw InvalidInput("track ids exhausted: this frame could start more tracks than ids remain");
}

// When a saved state is read: the counter can issue ids, and the tracks'
// ids are distinct and were issued by it.
template <class Ar, class... Lists>
void check_track_ids(Ar& ar, std::uint64_t next_id, const Lists&... lists) {
  if constexpr (Ar::loading) {
    ar.check(next_id >= 1, "track id counter is 0");  // ids start at 1
    ar.check(next_id <= kMaxTrackId + 1, "track id counter out of range");
    std::vector<std::uint64_t> ids;
    (..., [&] {
      for (const auto& t : lists) ids.push_back(t.track_id);
    }());
    std::sort(ids.begin(), ids.end());
    ar.check(std::adjacent_find(ids.begin(), ids.end()) == ids.end(), "two tracks share an id");
    ar.check(ids.empty() || (ids.front() >= 1 && ids.back() < next_id),
             "track id not issued by the id counter");
  }
}

}  // namespace kestrix
