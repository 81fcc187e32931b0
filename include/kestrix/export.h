// Marks what the kestrix shared library exports; everything else in it is
// hidden.
#pragma once

#if defined(_WIN32)
#define KESTRIX_API
#else
#define KESTRIX_API __attribute__((visibility("default")))
#endif
