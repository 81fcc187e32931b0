// The literal reference paths.
//
// Several steps take a fast path that costs only the pairs that can be
// accepted, or skips scans that cannot change a result. The equivalence tests
// prove each one against the literal computation: every pair costed, every
// scan run. Only the equivalence tests' own build of the core
// (KESTRIX_REFERENCE_PATHS, see cmake/tests.cmake) carries those literal
// computations and a per-thread switch that selects them; everywhere else
// (the module, the library, the wheel) literal_paths() is a constant false
// and the fast paths are the only ones.
#pragma once

namespace kestrix::reference {

#ifdef KESTRIX_REFERENCE_PATHS
inline constexpr bool kBuilt = true;
inline thread_local bool literal_selected = false;

// True while a LiteralPaths of this thread lives.
inline bool literal_paths() { return literal_selected; }

// Selects the literal paths on this thread for its lifetime.
class LiteralPaths {
 public:
  LiteralPaths() : previous_(literal_selected) { literal_selected = true; }
  ~LiteralPaths() { literal_selected = previous_; }
  LiteralPaths(const LiteralPaths&) = delete;
  LiteralPaths& operator=(const LiteralPaths&) = delete;

 private:
  bool previous_;
};
#else
inline constexpr bool kBuilt = false;
constexpr bool literal_paths() { return false; }
#endif

}  // namespace kestrix::reference
