# Builds with the C++ compiler that Zig bundles (clang with libc++, linked in
# statically) against the symbol versions of an older glibc, for wheels that
# install on old distributions. Zig comes from PyPI (`pip install ziglang`)
# or from PATH. Choose the target, and with it the oldest glibc, with
#   -DCMAKE_TOOLCHAIN_FILE=cmake/zig.cmake -DKESTRIX_ZIG_TARGET=aarch64-linux-gnu.2.17
# (default x86_64-linux-gnu.2.17), and a zig of your own with -DKESTRIX_ZIG=PATH.
# Zig keeps what it builds for a target (its C++ runtime, the glibc stubs) in
# its cache, keyed by where zig lies: keep one zig in one place. A target for
# another processor makes this a cross build; the module then needs that
# architecture's Python headers (-DPython_INCLUDE_DIR=..., see
# scripts/aarch64_sysroot.sh).
set(KESTRIX_ZIG_TARGET "x86_64-linux-gnu.2.17" CACHE STRING "Zig target: ARCH-linux-gnu.GLIBC")
# Seen again by CMake's own compiler checks, which read this file anew.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRIX_ZIG_TARGET KESTRIX_ZIG)

string(REGEX MATCH "^[^-]+" _kestrix_zig_arch "${KESTRIX_ZIG_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_kestrix_zig_arch})

find_program(KESTRIX_ZIG zig)
if(NOT KESTRIX_ZIG)
  execute_process(
    COMMAND python3 -c "import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), 'zig'))"
    OUTPUT_VARIABLE KESTRIX_ZIG OUTPUT_STRIP_TRAILING_WHITESPACE RESULTS_VARIABLE _kestrix_zig_found)
  if(NOT _kestrix_zig_found EQUAL 0 OR NOT EXISTS "${KESTRIX_ZIG}")
    message(FATAL_ERROR "zig not found: pip install ziglang, or put zig on PATH")
  endif()
endif()

# CMake wants one program per tool: small scripts that call zig with the
# target fixed. The processor is the target's baseline (zig's default for an
# explicit target), never the build machine's.
set(_kestrix_zig_bin "${CMAKE_BINARY_DIR}/zig-${KESTRIX_ZIG_TARGET}")
foreach(_tool c++ cc ar ranlib)
  set(_args "${_tool}")
  if(_tool STREQUAL "c++" OR _tool STREQUAL "cc")
    set(_args "${_tool} -target ${KESTRIX_ZIG_TARGET}")
  endif()
  file(WRITE "${_kestrix_zig_bin}/${_tool}" "#!/bin/sh\nexec \"${KESTRIX_ZIG}\" ${_args} \"$@\"\n")
  file(CHMOD "${_kestrix_zig_bin}/${_tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CXX_COMPILER "${_kestrix_zig_bin}/c++")
set(CMAKE_C_COMPILER "${_kestrix_zig_bin}/cc")
set(CMAKE_AR "${_kestrix_zig_bin}/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_kestrix_zig_bin}/ranlib" CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
