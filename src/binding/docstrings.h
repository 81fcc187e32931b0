// Shared pieces of the tracker docstrings.
#pragma once

#define KESTRIX_UPDATE_RETURNS                                                        \
  "Returns:\n"                                                                        \
  "    list: One (track_id, [x, y, w, h], score, class_id, det_index) tuple per\n"    \
  "        track reported for this frame, where det_index is the position of the\n"  \
  "        track's detection in this call's list."
