# The oldest compilers that build kestrix: GCC 12 (the first with
# __builtin_shufflevector, which the vector kernels use) and Clang 14
# (std::bit_cast in its libc++). Older ones are refused here, with the reason,
# rather than in a wall of errors from the kernels.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 12)
  message(FATAL_ERROR "kestrix needs GCC 12 or later (this is ${CMAKE_CXX_COMPILER_VERSION}): "
                      "the vector kernels use __builtin_shufflevector")
elseif(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 14)
  message(FATAL_ERROR "kestrix needs Clang 14 or later (this is ${CMAKE_CXX_COMPILER_VERSION})")
endif()
