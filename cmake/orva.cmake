# Helpers shared by every directory.
#
# orva_library(NAME [DEPS ...]) builds one static library from every *.cc of the
# directory except *_test.cc, *_fuzz.cc and *_bench.cc; sources live beside their tests.
# orva_tests(NAME [DEPS ...]) builds the directory's *_test.cc into one GoogleTest binary
# registered with CTest.
# orva_fuzzers([DEPS ...]) builds every *_fuzz.cc as a libFuzzer target (ORVA_FUZZ only)
# and registers a bounded run of each as a test.
# No target names the tree root as an include path: each gets the include tree of its layer
# (see "Layers the compiler sees" below).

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
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Test code (the *_test.cc files and their precompiled header) is compiled unoptimised in every
# build type, which saves a third of its compile time: what runs under test, the libraries, the
# programs and the platform layer, keeps the build type's flags; the tests' own bodies only call
# into them. (Light optimisation is no middle way: GCC 12 then warns falsely of string copies out
# of bounds.) With the fuzz targets, test code is not instrumented for coverage either: only what
# a fuzz target runs needs it.
set(ORVA_TEST_CODE_OPTIONS -O0 $<$<BOOL:${ORVA_FUZZ}>:-fno-sanitize=fuzzer-no-link>)

# Every test file parses the test framework and the same standard headers: they are compiled
# once for the whole build, as the precompiled header of orva_test_headers, which every test
# binary reuses. Its flags are the ones every test binary shares (the global options, the test
# framework's, ORVA_TEST_CODE_OPTIONS); a binary's own include tree and definitions name
# nothing these headers read. The compilers refuse a header built with other flags
# (-Winvalid-pch is an error here), so a mismatch fails the build instead of slowing it.
function(orva_add_test_headers)
  set(source ${PROJECT_BINARY_DIR}/orva_test_headers.cc)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Owner of the test binaries' precompiled header.\n")
  add_library(orva_test_headers OBJECT ${source})
  target_link_libraries(orva_test_headers PRIVATE GTest::gtest GTest::gmock)
  target_compile_options(orva_test_headers PRIVATE ${ORVA_TEST_CODE_OPTIONS})
  target_precompile_headers(orva_test_headers PRIVATE
    <gtest/gtest.h> <algorithm> <filesystem> <fstream> <functional> <map> <memory> <sstream>
    <string> <vector>)
endfunction()

function(orva_test_headers target)
  target_precompile_headers(${target} REUSE_FROM orva_test_headers)
  target_compile_options(${target} PRIVATE ${ORVA_TEST_CODE_OPTIONS})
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
  orva_test_headers(${name})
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

# Layers the compiler sees. Once every directory is read, each target of the tree gets the
# include tree of its layer, <build>/layers/<layer>/: links to the folders cmake/layers.txt lets
# that layer use, under their own names (so "lib/core/error.h" is spelled as ever), and to
# nothing else, so a header of a layer above is not there to be found whatever the spelling.
# A target whose sources are all test code (*_test.cc, *_fuzz.cc, *_bench.cc) gets the tree of
# its layer plus the test platform (the "[tests]" line). A quoted "../" include still finds the
# source tree beside the including file: the `layers` test catches that one in the compiler's
# dependency files, and checks each target's links against the table in
# <build>/layers/targets.txt, written here.
include(${CMAKE_CURRENT_LIST_DIR}/layers_table.cmake)
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _orva_apply_layers)

function(_orva_apply_layers)
  orva_read_layers(${PROJECT_SOURCE_DIR}/cmake/layers.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/layers.txt)
  set(root ${PROJECT_BINARY_DIR}/layers)
  file(REMOVE_RECURSE ${root})
  _orva_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(record "# target NAME LAYER production|tests OBJECT-DIR, then link NAME DEPENDENCY\n")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    _orva_target_layer(${target} layer kind)
    if(layer STREQUAL "")
      continue()  # a wrapper of outside libraries (cmake/deps.cmake)
    endif()
    get_target_property(binary_dir ${target} BINARY_DIR)
    string(APPEND record "target ${target} ${layer} ${kind} ${binary_dir}/CMakeFiles/${target}.dir\n")
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    set(used "")
    foreach(item IN LISTS links interface_links)
      if(item MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(item "${CMAKE_MATCH_1}")
      endif()
      if(TARGET "${item}")
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
          set(item ${aliased})
        endif()
        list(APPEND used ${item})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES used)
    foreach(item IN LISTS used)
      string(APPEND record "link ${target} ${item}\n")
    endforeach()
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()  # nothing to compile
    endif()
    orva_layer_allowed(allowed ${layer} ${kind})
    set(tree_name ${layer})
    if(kind STREQUAL "tests")
      string(APPEND tree_name "+tests")
    endif()
    string(REPLACE "/" "-" tree_name "${tree_name}")
    set(tree ${root}/${tree_name})
    if(NOT IS_DIRECTORY ${tree})
      file(MAKE_DIRECTORY ${tree})
      foreach(top IN LISTS layers_tops)
        _orva_layer_link(${tree} ${top} "${allowed}")
      endforeach()
    endif()
    target_include_directories(${target} PRIVATE ${tree})
    # Names in messages stay relative to the tree for headers too.
    target_compile_options(${target} PRIVATE -fmacro-prefix-map=${tree}/=)
  endforeach()
  file(WRITE ${root}/targets.txt "${record}")
endfunction()

function(_orva_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _orva_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# The layer of a target: the folder of the table that holds its sources (for one without
# sources, the folder it is declared in; empty outside the table). Its kind is "tests" when
# every source is test code; a target that mixes both is held to the production rule.
function(_orva_target_layer target out_layer out_kind)
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(layer "")
  set(kind "")
  foreach(source IN LISTS sources)
    if(source MATCHES "^\\$<" OR source MATCHES "-NOTFOUND$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE in_tree)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE generated)
    if(NOT in_tree OR generated)
      continue()
    endif()
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${path})
    orva_layer_owner(owner ${path})
    if(owner STREQUAL "")
      message(FATAL_ERROR "layers: ${path} (target ${target}) lies in no folder of cmake/layers.txt")
    elseif(NOT layer STREQUAL "" AND NOT owner STREQUAL layer)
      message(FATAL_ERROR "layers: target ${target} has sources in ${layer} and in ${owner}")
    endif()
    set(layer ${owner})
    if(NOT path MATCHES "_(test|fuzz|bench)\\.cc$")
      set(kind production)
    elseif(kind STREQUAL "")
      set(kind tests)
    endif()
  endforeach()
  if(layer STREQUAL "")
    set(kind production)
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${dir})
    orva_layer_owner(layer "${path}")
  endif()
  set(${out_layer} "${layer}" PARENT_SCOPE)
  set(${out_kind} ${kind} PARENT_SCOPE)
endfunction()

# Links PATH (relative to the tree root) into an include tree: whole when the layer may see
# everything under it, entry by entry when only some of it (a subfolder is a layer of its own),
# not at all when none of it.
function(_orva_layer_link tree path allowed)
  orva_layer_owner(owner ${path})
  set(whole FALSE)
  if(owner IN_LIST allowed)
    set(whole TRUE)
  endif()
  set(part ${whole})
  foreach(folder IN LISTS layers_folders)
    string(FIND "${folder}" "${path}/" at)
    if(at EQUAL 0)
      if(folder IN_LIST allowed)
        set(part TRUE)
      else()
        set(whole FALSE)
      endif()
    endif()
  endforeach()
  if(whole)
    get_filename_component(parent ${tree}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${tree}/${path} SYMBOLIC)
  elseif(part)
    file(MAKE_DIRECTORY ${tree}/${path})
    # A new entry here changes the tree: the build configures again.
    file(GLOB entries CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}
         ${PROJECT_SOURCE_DIR}/${path}/*)
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${entry})
        _orva_layer_link(${tree} ${entry} "${allowed}")
      else()
        orva_layer_owner(entry_owner ${entry})
        if(entry_owner IN_LIST allowed)
          file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${entry} ${tree}/${entry} SYMBOLIC)
        endif()
      endif()
    endforeach()
  endif()
endfunction()
