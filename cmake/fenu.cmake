# Shared helpers for the subsystem, test, fuzz and benchmark folders.

# fenu_library(NAME SOURCES... [DEPS targets...])
function(fenu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# fenu_test(NAME SOURCES... DEPS targets... LABELS labels... [WRAPPER script...])
# A WRAPPER runs the test binary inside a private service (pcscd, keyring) that it starts and stops itself; several
# nest, the first outermost.
function(fenu_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} fenu_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  # Whole-program optimisation makes g++ 12 see std::string copies in test tables as overflows that cannot happen.
  target_link_options(${name} PRIVATE -Wno-stringop-overflow)
  # With AddressSanitizer g++ 12 reports std::regex's internal states as maybe uninitialised, in the library's own
  # headers; tests that match replies with a pattern would not build.
  if(FENU_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(ARG_WRAPPER)
    add_test(NAME ${name} COMMAND ${ARG_WRAPPER} $<TARGET_FILE:${name}>)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  if(FENU_SANITIZE STREQUAL "thread")
    # The programs a test starts run under ThreadSanitizer too, and a report ends them and fails the test; they
    # get the same suppression of pcsc-lite's own race as the test binaries.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/support/tsan.supp")
  endif()
endfunction()

# fenu_fuzzer(NAME SOURCES... DEPS targets...): a libFuzzer target; its seed corpus lives in fuzz/corpus/NAME.
function(fenu_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY FENU_FUZZERS ${name})
endfunction()

# fenu_benchmark(NAME SOURCES... DEPS targets...)
function(fenu_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
