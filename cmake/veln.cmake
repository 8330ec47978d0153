# veln_library(NAME x SRCS a.cc b.cc DEPS ...)  -> static library veln_x
# veln_test(NAME x_test SRCS x_test.cc DEPS ... [LABELS ...])  -> gtest binary, discovered by ctest
# veln_fuzz(NAME x_fuzz SRCS x_fuzz.cc DEPS ...)  -> libFuzzer target, only with VELN_FUZZ
function(veln_library)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  add_library(veln_${A_NAME} STATIC ${A_SRCS})
  target_include_directories(veln_${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(veln_${A_NAME} PUBLIC ${A_DEPS})
endfunction()

function(veln_test)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS;LABELS" ${ARGN})
  if(VELN_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} veln_testing GTest::gmock GTest::gtest_main)
  # Each test carries its binary's name as a label too (ctest -L peer_test).
  gtest_discover_tests(${A_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "unit;${A_NAME};${A_LABELS}")
endfunction()

function(veln_fuzz)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT VELN_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

# veln_bench(NAME x_bench SRCS x_bench.cc DEPS ...)  -> Google Benchmark binary, run by make bench
function(veln_bench)
  cmake_parse_arguments(A "" "NAME" "SRCS;DEPS" ${ARGN})
  if(NOT VELN_BENCH OR VELN_FUZZ)
    return()
  endif()
  add_executable(${A_NAME} ${A_SRCS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} veln_testing benchmark::benchmark)
endfunction()
