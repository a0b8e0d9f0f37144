# The outside libraries, each behind a target of ours: orva::jsonc, orva::sodium, orva::icu.
#
# The updater a patch carries runs on the installed system, whose libraries (the C library
# included) may be older than the build machine's or missing. A program whose target property
# ORVA_STATIC_DEPS is true (see orva_portable()) links the static archives of these libraries,
# of the C++ runtime and of the C library instead: it needs nothing but the kernel. The
# libraries of the tree are built once and serve both kinds of program: the choice is made when
# the program is linked.

find_package(Threads REQUIRED)

set(_orva_static "$<BOOL:$<TARGET_PROPERTY:ORVA_STATIC_DEPS>>")
set(_orva_shared "$<NOT:${_orva_static}>")

# orva_dep(NAME SHARED_TARGET INCLUDE_DIRS ARCHIVE...)
function(orva_dep name shared includes)
  add_library(orva_dep_${name} INTERFACE)
  add_library(orva::${name} ALIAS orva_dep_${name})
  target_include_directories(orva_dep_${name} INTERFACE ${includes})
  target_link_libraries(orva_dep_${name} INTERFACE "$<${_orva_shared}:${shared}>")
  foreach(archive ${ARGN})
    target_link_libraries(orva_dep_${name} INTERFACE "$<${_orva_static}:${archive}>")
  endforeach()
  target_link_libraries(orva_dep_${name} INTERFACE
    "$<${_orva_static}:Threads::Threads>" "$<${_orva_static}:${CMAKE_DL_LIBS}>" "$<${_orva_static}:m>")
endfunction()

# Static archives, where the machine has them (Debian's -dev packages and libc6-dev ship them).
# ICU's data is one of them: the program never looks for data files at run time.
set(ORVA_CAN_PORTABLE ON)
foreach(lib json-c sodium icui18n icuuc icudata c)
  string(MAKE_C_IDENTIFIER "${lib}" var)
  find_library(ORVA_STATIC_${var} NAMES lib${lib}.a)
  if(NOT ORVA_STATIC_${var})
    set(ORVA_CAN_PORTABLE OFF)
  endif()
endforeach()

orva_dep(jsonc PkgConfig::JSONC "${JSONC_INCLUDE_DIRS}" ${ORVA_STATIC_json_c})
orva_dep(sodium PkgConfig::SODIUM "${SODIUM_INCLUDE_DIRS}" ${ORVA_STATIC_sodium})
# ICU's data library comes after the libraries that use it.
orva_dep(icu "ICU::i18n;ICU::uc" "${ICU_INCLUDE_DIRS}"
         ${ORVA_STATIC_icui18n} ${ORVA_STATIC_icuuc} ${ORVA_STATIC_icudata})

# A static PIE where the toolchain links one (the program keeps its randomized load address),
# else a plain static program. Either has no program interpreter and no shared object to load.
include(CheckLinkerFlag)
check_linker_flag(CXX -static-pie ORVA_HAVE_STATIC_PIE)
if(ORVA_HAVE_STATIC_PIE)
  set(ORVA_STATIC_LINK -static-pie)
else()
  set(ORVA_STATIC_LINK -static)
endif()

# orva_portable(TARGET): link TARGET wholly statically, the C library included. The C library's
# run-time loading (name-service lookups, dlopen, iconv) would need its shared objects after
# all: the test portable.no_runtime_loading checks that the program never reaches it.
function(orva_portable target)
  if(NOT ORVA_CAN_PORTABLE)
    message(FATAL_ERROR "a portable ${target} needs the static archives of json-c, libsodium, "
                        "ICU and the C library (libjson-c-dev, libsodium-dev, libicu-dev, "
                        "libc6-dev)")
  endif()
  set_target_properties(${target} PROPERTIES ORVA_STATIC_DEPS ON POSITION_INDEPENDENT_CODE ON)
  target_link_options(${target} PRIVATE ${ORVA_STATIC_LINK})
endfunction()
