# The C and C++ library: libkestrix.so and libkestrix.a from the same core
# the Python module links, the public headers of include/kestrix/, and what
# `cmake --install` puts beside them for find_package(kestrix) and pkg-config.
# Python wheels leave it out.
if(DEFINED SKBUILD)
  set(KESTRIX_LIBRARY_DEFAULT OFF)
else()
  set(KESTRIX_LIBRARY_DEFAULT ON)
endif()
option(KESTRIX_LIBRARY "Build and install the C and C++ library" ${KESTRIX_LIBRARY_DEFAULT})
if(NOT KESTRIX_LIBRARY)
  return()
endif()

# The version is the Python package's.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml KESTRIX_VERSION_LINE REGEX "^version = ")
string(REGEX REPLACE "^version = \"([0-9.]+)\".*" "\\1" KESTRIX_VERSION "${KESTRIX_VERSION_LINE}")
string(REGEX MATCH "^[0-9]+" KESTRIX_VERSION_MAJOR "${KESTRIX_VERSION}")

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESTRIX_SRC ${CMAKE_CURRENT_LIST_DIR}/../src)
set(KESTRIX_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/../include)
# The class tables and the saved-state framing are the Python module's own
# objects (kestrix_classes), free of Python; the tracking code comes in as
# the core's objects.
file(GLOB KESTRIX_API_SOURCES CONFIGURE_DEPENDS ${KESTRIX_SRC}/api/*.cpp)
add_library(kestrix_api OBJECT ${KESTRIX_API_SOURCES})
target_link_libraries(kestrix_api PRIVATE kestrix_core)
target_include_directories(kestrix_api PUBLIC $<BUILD_INTERFACE:${KESTRIX_INCLUDE}>)
set_target_properties(kestrix_api PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                      UNITY_BUILD ${KESTRIX_UNITY_BUILD})

set(KESTRIX_LIBRARY_OBJECTS $<TARGET_OBJECTS:kestrix_api> $<TARGET_OBJECTS:kestrix_classes>
    $<TARGET_OBJECTS:kestrix_core>)
add_library(kestrix_shared SHARED ${KESTRIX_LIBRARY_OBJECTS})
add_library(kestrix_static STATIC ${KESTRIX_LIBRARY_OBJECTS})
foreach(lib kestrix_shared kestrix_static)
  target_include_directories(${lib} INTERFACE $<BUILD_INTERFACE:${KESTRIX_INCLUDE}>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${lib} INTERFACE cxx_std_20)
endforeach()
# The sanitizers' runtimes, when the core is built with them.
target_link_options(kestrix_shared PRIVATE $<TARGET_PROPERTY:kestrix_core,INTERFACE_LINK_OPTIONS>)
# Only the public API leaves the shared library (checked by scripts/ci_capi.sh):
# the version script also keeps the standard library's template code local.
target_link_options(kestrix_shared PRIVATE
                    -Wl,--version-script=${KESTRIX_SRC}/api/exports.map)
set_target_properties(kestrix_shared PROPERTIES
  OUTPUT_NAME kestrix EXPORT_NAME kestrix VERSION ${KESTRIX_VERSION} SOVERSION ${KESTRIX_VERSION_MAJOR}
  LINK_DEPENDS ${KESTRIX_SRC}/api/exports.map)
set_target_properties(kestrix_static PROPERTIES OUTPUT_NAME kestrix EXPORT_NAME kestrix_static)
add_library(kestrix::kestrix ALIAS kestrix_shared)
add_library(kestrix::kestrix_static ALIAS kestrix_static)

install(TARGETS kestrix_shared kestrix_static EXPORT kestrixTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${KESTRIX_INCLUDE}/kestrix DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(KESTRIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kestrix)
install(EXPORT kestrixTargets NAMESPACE kestrix:: DESTINATION ${KESTRIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kestrixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kestrixConfig.cmake INSTALL_DESTINATION ${KESTRIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kestrixConfigVersion.cmake
  VERSION ${KESTRIX_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrixConfig.cmake
        ${CMAKE_CURRENT_BINARY_DIR}/kestrixConfigVersion.cmake DESTINATION ${KESTRIX_CMAKE_DIR})
# The pkg-config file finds the prefix from where it lies, so that the
# package can be installed anywhere with --prefix and moved after.
file(RELATIVE_PATH KESTRIX_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_CURRENT_LIST_DIR}/kestrix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kestrix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kestrix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The public APIs' tests, linked as a consumer links the shared library.
if(KESTRIX_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  add_executable(kestrix_api_tests ${CMAKE_CURRENT_LIST_DIR}/../tests/api/test_api.cpp)
  target_link_libraries(kestrix_api_tests PRIVATE kestrix_shared GTest::gtest GTest::gtest_main)
  # A sanitized library needs its runtime loaded first, by the program.
  target_link_options(kestrix_api_tests PRIVATE $<TARGET_PROPERTY:kestrix_core,INTERFACE_LINK_OPTIONS>)
  add_test(NAME cpp_api COMMAND kestrix_api_tests --gtest_brief=1)
  set_tests_properties(cpp_api PROPERTIES LABELS "cpp;fast")
endif()
