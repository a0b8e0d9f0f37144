# Helpers shared by every directory.
#
# orva_library(NAME [DEPS ...]) builds one static library from every *.cc of the
# directory except *_test.cc, *_fuzz.cc and *_bench.cc; sources live beside their tests.
# orva_tests(NAME [DEPS ...]) builds the directory's *_test.cc into one GoogleTest binary
# registered with CTest.
# orva_fuzzers([DEPS ...]) builds every *_fuzz.cc as a libFuzzer target (ORVA_FUZZ only)
# and registers a bounded run of each as a test.

include(GoogleTest)

# The stricter warnings production code keeps clean (tests use the common set only).
# Formats taken from tables and from callers (the key-value writers) are part of the C
# interface, so -Wformat-nonliteral stays off; the rest of -Wformat=2 applies.
set(ORVA_STRICT_WARNINGS -Wformat=2 -Wno-format-nonliteral -Wshadow -Wmissing-declarations)
function(orva_strict_warnings target)
  target_compile_options(${target} PRIVATE ${ORVA_STRICT_WARNINGS})
endfunction()

set(ORVA_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under CTest")

function(orva_sources out)
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER all EXCLUDE REGEX "_(test|fuzz|bench)\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(orva_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  orva_sources(srcs)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    orva_strict_warnings(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(orva_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT tests)
    return()
  endif()
  add_executable(${name} ${tests})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ORVA_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(orva_fuzzers)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  if(NOT ORVA_FUZZ OR NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cc)
  foreach(src ${fuzzers})
    get_filename_component(base ${src} NAME_WE)
    add_executable(${base} ${src})
    target_compile_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_options(${base} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${base} PRIVATE ${A_DEPS})
    set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${base})
    set(work ${CMAKE_CURRENT_BINARY_DIR}/${base}_corpus)
    set(seed "")
    if(EXISTS ${corpus})
      set(seed "'${corpus}'")
    endif()
    # A bounded run: new inputs go to the build tree, the committed seeds are only read.
    add_test(NAME fuzz.${base}
      COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${base}>' -max_total_time=${ORVA_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 '${work}' ${seed}"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()
