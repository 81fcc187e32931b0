// spin_pause(): one step of a busy-wait loop. Tells the processor the thread
// is waiting (it then spends less power and frees resources for a sibling
// thread); a no-op where the processor has no such hint.
#pragma once

namespace kestrix {

inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace kestrix
