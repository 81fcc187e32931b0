# kestrix.__version__: the package version, written once in pyproject.toml.
# A wheel build gets it from scikit-build-core; a plain CMake build reads it
# from the file.
if(DEFINED SKBUILD_PROJECT_VERSION_FULL)
  set(KESTRIX_VERSION "${SKBUILD_PROJECT_VERSION_FULL}")
else()
  file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/pyproject.toml" KESTRIX_VERSION_LINE
       REGEX "^version = \"[^\"]+\"$" LIMIT_COUNT 1)
  string(REGEX REPLACE "^version = \"([^\"]+)\"$" "\\1" KESTRIX_VERSION "${KESTRIX_VERSION_LINE}")
endif()
if(NOT KESTRIX_VERSION)
  message(FATAL_ERROR "no version = \"...\" line in pyproject.toml")
endif()
target_compile_definitions(kestrix PRIVATE KESTRIX_VERSION="${KESTRIX_VERSION}")
