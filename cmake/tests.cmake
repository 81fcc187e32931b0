# The C++ unit tests and the ctest groups over them. Each group runs alone:
#   ctest --test-dir BUILD -L fast          the daily tier (scripts/test_fast.sh)
#   ctest --test-dir BUILD -L equivalence   the long fast-path-vs-literal sweeps
#   ctest --test-dir BUILD -L python        the Python suite against this build's module
enable_testing()
find_package(GTest REQUIRED)
file(GLOB KESTRIX_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/*.cpp)
# Tests that drive trackers from threads also build on their own, small
# enough to build and run under ThreadSanitizer in CI (scripts/ci_tsan.sh).
set(KESTRIX_THREAD_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_threads.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_busy.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/cpp/test_thread_pool.cpp)
add_executable(kestrix_tests ${KESTRIX_TEST_SOURCES})
target_link_libraries(kestrix_tests PRIVATE kestrix_core GTest::gtest GTest::gtest_main)
add_executable(kestrix_thread_tests EXCLUDE_FROM_ALL ${KESTRIX_THREAD_TEST_SOURCES})
target_link_libraries(kestrix_thread_tests PRIVATE kestrix_core GTest::gtest GTest::gtest_main)

# Suites named *Equivalence compare a fast path with the literal one over
# generated scenes: they take most of the C++ tests' time.
add_test(NAME cpp_unit COMMAND kestrix_tests --gtest_brief=1 --gtest_filter=-*Equivalence*)
set_tests_properties(cpp_unit PROPERTIES LABELS "cpp;fast")
add_test(NAME cpp_equivalence COMMAND kestrix_tests --gtest_brief=1 --gtest_filter=*Equivalence*)
set_tests_properties(cpp_equivalence PROPERTIES LABELS "cpp;equivalence")
if(KESTRIX_PYTHON)
  # Run from tests/ so that the module found is this build's, not the source
  # tree; the companion package is taken from its source folder.
  add_test(NAME python_suite
           COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider python
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  set_tests_properties(python_suite PROPERTIES LABELS "python;fast"
                       ENVIRONMENT "PYTHONPATH=$<TARGET_FILE_DIR:kestrix>:${CMAKE_CURRENT_SOURCE_DIR}/python")
endif()
