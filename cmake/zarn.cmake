# Shared build rules for the project's own targets.

add_library(zarn_options INTERFACE)
target_compile_options(zarn_options INTERFACE -Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16 AND
   CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  # clang 16, the build's own compiler (CMakeLists.txt), is its guard, the fuzz build's too. Another compiler (g++)
  # or another clang warns differently from release to release, and its warnings stay warnings so that it still
  # builds the tree.
  target_compile_options(zarn_options INTERFACE -Werror)
endif()
if(ZARN_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # In a unit of several sources g++ takes the anonymous-namespace types of all but the first for a header's.
  target_compile_options(zarn_options INTERFACE -Wno-subobject-linkage)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ collects its garbage from 128 MB of heap on; most of our units need 300 to 800 MB, and collecting on the
  # way there cost a tenth of their compile time.
  target_compile_options(zarn_options INTERFACE --param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
endif()
# A program needs only the shared libraries it calls: Debian's g++ links so by default, clang does not (the one-shot
# benchmark's reference client then loaded libcrypto too, 2 ms a start).
target_link_options(zarn_options INTERFACE -Wl,--as-needed)
# lld links a program in about a third of the CPU time ld.bfd takes, and a build links about a hundred. Asked to,
# it keeps the static initialisers together as ld.bfd does (.text.startup): spread over the text, they made every
# command's start touch some 50 more pages.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld;-Wl,-z,keep-text-section-prefix" ZARN_HAVE_LLD)
if(ZARN_HAVE_LLD)
  target_link_options(zarn_options INTERFACE -fuse-ld=lld -Wl,-z,keep-text-section-prefix)
  # A function per section, so that the linker can lay out side by side the ones a stream's frame runs through
  # (zarn_hot_layout below).
  target_compile_options(zarn_options INTERFACE -ffunction-sections)
endif()

# zarn_system_library(<name> <imported-target> <archive>): an interface target <name> that links <imported-target>,
# except into a program whose ZARN_STATIC_SYSTEM_LIBRARIES property is on, which links the system's static
# <archive> (libz.a) in its place. Each shared library cost every start of zarn-command its opening and mapping and
# a place in the scope of every symbol look-up; linked in, its code loads with the program's own.
function(zarn_system_library name imported archive)
  unset(archive_path)
  find_library(archive_path NAMES ${archive} NO_CACHE)
  add_library(${name} INTERFACE)
  if(archive_path)
    target_link_libraries(${name} INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:ZARN_STATIC_SYSTEM_LIBRARIES>>,${archive_path},${imported}>")
  else()
    target_link_libraries(${name} INTERFACE ${imported})
  endif()
endfunction()

# zarn_symbol_order(<target> <file>...): with lld, the program's text starts with the functions the files name, in
# their order. Names the program lacks are skipped.
function(zarn_symbol_order target)
  if(NOT ZARN_HAVE_LLD)
    return()
  endif()
  set(text "")
  foreach(part IN LISTS ARGN)
    file(READ "${part}" chunk)
    string(APPEND text "${chunk}")
  endforeach()
  set(order "${CMAKE_BINARY_DIR}/${target}-symbol-order.txt")
  # Copied only when it changed, so that a new configure relinks nothing.
  file(WRITE "${order}.new" "${text}")
  configure_file("${order}.new" "${order}" COPYONLY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
  target_link_options(${target} PRIVATE "-Wl,--symbol-ordering-file=${order}" -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${order}")
endfunction()

# zarn_hot_layout(<target>): zarn-command's text starts with the functions that run for every frame of a stream
# (cmake/hot-functions.txt, written by scripts/hot-functions), packed into a few pages instead of spread over a
# hundred: at 1 kHz each frame finds them cold. After them come the functions a one-shot command runs
# (cmake/one-shot-functions.txt, written by scripts/one-shot-functions): spread, each of its first calls faulted in
# a window of text of its own.
function(zarn_hot_layout target)
  zarn_symbol_order(${target} "${PROJECT_SOURCE_DIR}/cmake/hot-functions.txt"
                    "${PROJECT_SOURCE_DIR}/cmake/one-shot-functions.txt")
endfunction()
# The sanitized builds take their debug information from the build type (scripts/sanitize asks for line tables
# only): a -g here came after it on every command line and made full debug information of it, some 20 GB a tree.
if(ZARN_TSAN)
  target_compile_options(zarn_options INTERFACE -fsanitize=thread)
  target_link_options(zarn_options INTERFACE -fsanitize=thread)
endif()
if(ZARN_ASAN)
  target_compile_options(zarn_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer)
  target_link_options(zarn_options INTERFACE -fsanitize=address,undefined)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 14 to 16 implement what libstdc++'s <expected> needs but do not yet advertise it.
  target_compile_options(zarn_options INTERFACE -Wno-macro-redefined -D__cpp_concepts=202002L)
  # The sources silence a few of g++'s false positives by name; clang has no such warnings.
  target_compile_options(zarn_options INTERFACE -Wno-unknown-warning-option)
  # Asio 1.22 looks for clang's coroutines only in <experimental/coroutine>; clang 16 has the standard ones.
  target_compile_definitions(zarn_options INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
if(ZARN_FUZZ)
  target_compile_options(zarn_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -g)
  target_link_options(zarn_options INTERFACE -fsanitize=address,undefined)
endif()

# zarn_unity(<target>... [BATCH n] [ALONE source...]): the targets' sources compile n to a unit (4 unless given),
# which parses the common headers and instantiates the common templates once for all of them. A source that is
# heavy on its own, or that cannot share a unit, is listed after ALONE. Sources of one target must then not
# define the same name at namespace scope (anonymous namespaces included).
function(zarn_unity)
  cmake_parse_arguments(ARG "" "BATCH" "ALONE" ${ARGN})
  if(NOT ZARN_UNITY_BUILD)
    return()
  endif()
  if(NOT ARG_BATCH)
    set(ARG_BATCH 4)
  endif()
  foreach(target IN LISTS ARG_UNPARSED_ARGUMENTS)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
    endif()
  endforeach()
  if(ARG_ALONE)
    set_source_files_properties(${ARG_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# zarn_library(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library folder holds include/ (its contract), src/ and test/.
function(zarn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC zarn_options ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Test sources compile with less optimisation and no debug information in the optimised build types: their own
# code is neither shipped nor measured, and optimising it was a quarter of a clean build. clang compiles them at
# -O0, a quarter cheaper than g++ at -Og, whose back end still took half of a test unit; -Og costs g++ about a
# tenth less than its -O1, and less than its -O0, which leaves every call to emit. The libraries they link keep
# the build type's flags, but for the template functions a test unit instantiates too (Eigen's kernels): the
# linker keeps the test unit's copy, the first it meets, so scripts/sanitize, whose slowdown the live tests feel,
# compiles the tests at -O2. A sanitizer build's -g still comes after these. With little inlining g++ cannot judge
# "may be used uninitialized" and "mismatched delete" (it pairs a coroutine frame's sized delete with Asio's
# allocation it no longer sees); the libraries, at -O2, keep both warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(zarn_test_cxx_flags "-O0;-g0")
else()
  set(zarn_test_cxx_flags "-Og;-g0")
endif()
set(ZARN_TEST_CXX_FLAGS "${zarn_test_cxx_flags}" CACHE STRING "Compile options of test sources in optimised builds")
function(zarn_test_flags target)
  set_target_properties(${target} PROPERTIES ZARN_TEST TRUE)
  target_compile_options(${target} PRIVATE
    "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:${ZARN_TEST_CXX_FLAGS};-Wno-maybe-uninitialized;-Wno-mismatched-new-delete>")
endfunction()

# zarn_test(<target> SOURCES ... DEPS ...): one GoogleTest binary registered with CTest.
function(zarn_test name)
  if(NOT ZARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  zarn_test_flags(${name})
  target_link_libraries(${name} PRIVATE zarn_options ${ARG_DEPS} GTest::gtest_main GTest::gmock zarn_test_runtime_dir)
  # The binary's name as a label lets a run take whole layers (ctest -L). Two kinds are left out, each of which a
  # run's summary would otherwise list among the tests that did not run: a suite named *Netns runs only inside the
  # network namespaces of tests/netns/with-devices.sh, which its folder registers, and a DISABLED_ test is one that
  # another test runs in a child process.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Netns.*:*.DISABLED_*" PROPERTIES LABELS ${name})
endfunction()

# zarn_bench(<target> SOURCES ... DEPS ...): a Google Benchmark binary (built, not run by CI).
function(zarn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zarn_options ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# zarn_fuzz(<target> SOURCES ... DEPS ...): a libFuzzer target. Without ZARN_FUZZ the same target is a plain
# program with a replay main, and CTest runs it over its checked-in corpus, fuzz/corpus/<target without fuzz_>/,
# so that every input a fuzz run has found stays a regression case.
function(zarn_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ZARN_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT ZARN_BUILD_TESTS)
      return()
    endif()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    zarn_test_flags(${name})
    string(REGEX REPLACE "^fuzz_" "" corpus ${name})
    add_test(NAME ${name}.corpus COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${corpus})
    # fuzz/known/<target>/: inputs that still show a fault someone has yet to mend. Their replay is expected to
    # fail; once it passes, the mend has landed and the inputs move into the corpus.
    if(EXISTS ${PROJECT_SOURCE_DIR}/fuzz/known/${corpus})
      add_test(NAME ${name}.known COMMAND ${name} ${PROJECT_SOURCE_DIR}/fuzz/known/${corpus})
      set_tests_properties(${name}.known PROPERTIES WILL_FAIL TRUE)
    endif()
  endif()
  target_link_libraries(${name} PRIVATE zarn_options ${ARG_DEPS})
endfunction()

# zarn_test_parts(<target> <source> <parts>): adds <source> to the test <target> <parts> times, each copy compiled
# with ZARN_TEST_PART (0 to parts - 1) and ZARN_TEST_PARTS defined, so that a test over every schema type
# (for_each_schema_type_part, zarn/core/schemas/schema_type_parts.hpp) compiles in parts of the type list.
function(zarn_test_parts target source parts)
  if(NOT TARGET ${target})
    return()
  endif()
  get_filename_component(name ${source} NAME_WE)
  math(EXPR last "${parts} - 1")
  foreach(part RANGE ${last})
    set(out ${CMAKE_CURRENT_BINARY_DIR}/test_parts/${name}_${part}.cpp)
    file(CONFIGURE OUTPUT ${out} CONTENT
         "#define ZARN_TEST_PART ${part}\n#define ZARN_TEST_PARTS ${parts}\n#include \"${CMAKE_CURRENT_SOURCE_DIR}/${source}\"\n")
    target_sources(${target} PRIVATE ${out})
    # Each copy defines the part macros before including the same source: it cannot share a unit with another.
    set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# zarn_locked_tests_first(): called at the end of a folder whose tests take a resource lock. Those run one after
# another, and without the timings of an earlier run (a fresh clone) CTest would start them in the order they were
# added, last: a chain of several minutes that nothing else runs beside. A high cost starts the chain first, beside
# everything else. A test that runs alone (RUN_SERIAL) keeps its place: started first it would hold back every
# other test. (CTest's test properties are read and set only in the folder that added the test.)
function(zarn_locked_tests_first)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} RESOURCE_LOCK lock)
    get_test_property(${t} RUN_SERIAL serial)
    if(lock AND NOT serial)
      set_tests_properties(${t} PROPERTIES COST 1000)
    endif()
  endforeach()
endfunction()
