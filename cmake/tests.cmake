# The C++ unit tests and the ctest groups over them. Each group runs alone:
#   ctest --test-dir BUILD -L fast          the daily tier (scripts/test_fast.sh)
#   ctest --test-dir BUILD -L equivalence   the long fast-path-vs-literal sweeps (their
#                                           program and its core are built on first run)
#   ctest --test-dir BUILD -L python        the Python suite against this build's module
enable_testing()
find_package(GTest REQUIRED)
file(GLOB KESTRIX_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/*.cpp)
# The trackers' equivalence sweeps run each tracker once on its fast paths
# and once on the literal ones, which only a core built with
# KESTRIX_REFERENCE_PATHS has (src/utils/reference.h, tests/reference/): that
# core and those sweeps are a program of their own, built when their tests
# first run, so that the module, the library, the unit tests and a build for
# the fast tier keep the core as it ships.
set(KESTRIX_REFERENCE_TEST_SOURCES)
foreach(name bytetrack deepocsort deepsort ocsort tracktrack)
  list(APPEND KESTRIX_REFERENCE_TEST_SOURCES
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_equivalence_${name}.cpp)
endforeach()
list(REMOVE_ITEM KESTRIX_TEST_SOURCES ${KESTRIX_REFERENCE_TEST_SOURCES})
# Both programs take KESTRIX_TEST_TARGET (scripts/run_cpp_targets.sh).
list(APPEND KESTRIX_REFERENCE_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/simd_target.cpp)
file(GLOB KESTRIX_REFERENCE_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/reference/*.cpp)
add_library(kestrix_core_reference STATIC EXCLUDE_FROM_ALL ${KESTRIX_CORE_SOURCES}
            ${KESTRIX_REFERENCE_SOURCES})
foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_OPTIONS
        INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS CXX_VISIBILITY_PRESET
        VISIBILITY_INLINES_HIDDEN UNITY_BUILD)
  get_target_property(value kestrix_core ${property})
  if(value)
    set_target_properties(kestrix_core_reference PROPERTIES ${property} "${value}")
  endif()
endforeach()
target_compile_definitions(kestrix_core_reference PUBLIC KESTRIX_REFERENCE_PATHS)
add_executable(kestrix_equivalence_tests EXCLUDE_FROM_ALL ${KESTRIX_REFERENCE_TEST_SOURCES})
target_link_libraries(kestrix_equivalence_tests PRIVATE kestrix_core_reference GTest::gtest
                      GTest::gtest_main)
# Tests that drive trackers from threads also build on their own, small
# enough to build and run under ThreadSanitizer in CI (scripts/ci_tsan.sh).
set(KESTRIX_THREAD_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_threads.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_busy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_thread_pool.cpp)
add_executable(kestrix_tests ${KESTRIX_TEST_SOURCES})
target_link_libraries(kestrix_tests PRIVATE kestrix_core GTest::gtest GTest::gtest_main)
add_executable(kestrix_thread_tests EXCLUDE_FROM_ALL ${KESTRIX_THREAD_TEST_SOURCES})
target_link_libraries(kestrix_thread_tests PRIVATE kestrix_core GTest::gtest GTest::gtest_main)
# The test programs build a batch of files at a time, as the core does.
set_target_properties(kestrix_tests kestrix_equivalence_tests kestrix_thread_tests PROPERTIES
                      UNITY_BUILD ${KESTRIX_UNITY_BUILD})

# Suites named *Equivalence compare a fast path with the literal one over
# generated scenes: they take most of the C++ tests' time.
add_test(NAME cpp_unit COMMAND kestrix_tests --gtest_brief=1 --gtest_filter=-*Equivalence*)
set_tests_properties(cpp_unit PROPERTIES LABELS "cpp;fast")
# The long programs run as four shards each (GoogleTest's own sharding), so
# that `ctest --parallel 2` keeps both processors busy to the end: their tests
# differ in length, and with two shards one processor idled while the other
# finished the longer half.
set(KESTRIX_TEST_SHARDS 4)
math(EXPR KESTRIX_LAST_SHARD "${KESTRIX_TEST_SHARDS} - 1")
function(kestrix_sharded_test name)
  foreach(shard RANGE ${KESTRIX_LAST_SHARD})
    add_test(NAME ${name}_${shard} COMMAND ${ARGN})
    set_tests_properties(${name}_${shard} PROPERTIES LABELS "cpp;equivalence"
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${KESTRIX_TEST_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
kestrix_sharded_test(cpp_equivalence kestrix_tests --gtest_brief=1 --gtest_filter=*Equivalence*)
add_test(NAME cpp_equivalence_build
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target kestrix_equivalence_tests
                 --parallel 2)
set_tests_properties(cpp_equivalence_build PROPERTIES LABELS "cpp;equivalence"
                     FIXTURES_SETUP equivalence_program)
kestrix_sharded_test(cpp_equivalence_trackers kestrix_equivalence_tests --gtest_brief=1)
foreach(shard RANGE ${KESTRIX_LAST_SHARD})
  set_tests_properties(cpp_equivalence_trackers_${shard} PROPERTIES FIXTURES_REQUIRED equivalence_program)
endforeach()
if(KESTRIX_PYTHON)
  # Run from tests/ so that the module found is this build's, not the source
  # tree; the companion package is taken from its source folder.
  add_test(NAME python_suite
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider python
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set_tests_properties(python_suite PROPERTIES LABELS "python;fast"
                       ENVIRONMENT "PYTHONPATH=$<TARGET_FILE_DIR:kestrix>:${CMAKE_CURRENT_SOURCE_DIR}/python")
endif()
