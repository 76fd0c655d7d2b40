# Helpers that give every target of ours the same warnings and include root.

set(LEXORA_WARNINGS -Wall -Wextra)
if(ENABLE_WERROR)
  list(APPEND LEXORA_WARNINGS -Werror)
endif()

# lexora_layer_root(OUT FOLDER): the include root that shows FOLDER alone.
function(lexora_layer_root out folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  get_filename_component(parent ${root}/${folder} DIRECTORY)
  if(NOT EXISTS ${root}/${folder})
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# lexora_header_root(OUT HEADER): the include root that shows the one header HEADER (a
# path below the project, such as reader/open/PluginAbi.h) and nothing else of its
# folder, for the run-time loaded libraries that may see the program only through
# their interface header. The include text stays the same ("reader/open/PluginAbi.h");
# the root is build/layers/<HEADER with - for />/, holding a link to the one file.
function(lexora_header_root out header)
  string(REPLACE "/" "-" name ${header})
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  if(NOT EXISTS ${root}/${header})
    get_filename_component(parent ${root}/${header} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${header} ${root}/${header} SYMBOLIC)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# lexora_library(NAME SOURCES... [DEPS targets...]) makes a static library of one
# subsystem folder. Only the listed dependencies are linked, so a layering slip
# fails the build instead of silently working.
#
# The library's include path holds only its own folder and, through its DEPS, the
# folders it builds on: each folder gets an include root of its own in the build tree
# (build/layers/<folder>/<folder> -> the source folder), so `#include "reader/..."`
# from library/ finds no such file. FOLDER defaults to the current source folder's
# path below the project.
function(lexora_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT ARG_FOLDER)
    file(RELATIVE_PATH ARG_FOLDER ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  lexora_layer_root(root ${ARG_FOLDER})
  target_include_directories(${name} PUBLIC ${root})
  target_compile_options(${name} PRIVATE ${LEXORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# lexora_pic_helper(NAME SOURCES... [DEPS targets...]) makes a small static library
# that libLang.so links as well as the program: position-independent, and with hidden
# visibility so that a shared library linking it exports none of its names.
function(lexora_pic_helper name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  lexora_layer_root(root ${folder})
  target_include_directories(${name} PUBLIC ${root})
  target_compile_options(${name} PRIVATE ${LEXORA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# lexora_test(NAME SOURCES... DEPS ...) adds one GoogleTest binary whose tests are
# discovered with the given prefix.
function(lexora_test name)
  # SERIAL: the tests start the whole program, whose page service takes the fixed
  # loopback port, so they must not run beside each other.
  cmake_parse_arguments(ARG "SERIAL" "PREFIX" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LEXORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} lexora_testsupport GTest::gtest GTest::gtest_main)
  if(NOT ARG_PREFIX)
    set(ARG_PREFIX "${name}.")
  endif()
  # Tests find the source and build trees through compile definitions (tests/support).
  set(props)
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(ENABLE_SANITIZERS)
    # What system libraries keep until exit is not reported as our leak.
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  endif()
  if(props)
    gtest_discover_tests(${name} TEST_PREFIX ${ARG_PREFIX} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  else()
    gtest_discover_tests(${name} TEST_PREFIX ${ARG_PREFIX} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# lexora_fuzz(NAME SOURCES... DEPS... CORPUS folder) adds one libFuzzer target of an
# ENABLE_FUZZ build. CORPUS is the committed seed folder, relative to the source tree.
# scripts/fuzz finds the targets in <build>/fuzz-targets.txt.
function(lexora_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${LEXORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
  set_property(GLOBAL APPEND PROPERTY LEXORA_FUZZ_LIST "${name}|$<TARGET_FILE:${name}>|${ARG_CORPUS}|")
endfunction()

# lexora_fuzz_placeholder(NAME REASON) lists a parser that has no target yet; scripts/fuzz
# reports it as skipped with the reason instead of passing over it in silence.
function(lexora_fuzz_placeholder name reason)
  set_property(GLOBAL APPEND PROPERTY LEXORA_FUZZ_LIST "${name}|||${reason}")
endfunction()
