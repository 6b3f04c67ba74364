# Shared precompiled headers. A unit parses Asio, the runtime, fmt and the standard library
# again and again; two headers hold them, precompiled once each: zarn_pch for the libraries and programs,
# zarn_test_pch for the tests (their flags differ, and g++ takes a header only with the flags it was built
# with). zarn_use_shared_pch(), run once every target exists, gives each target of ours that builds on the
# runtime the one that fits, unless it has a header of its own or flags of its own.

find_package(nlohmann_json 3 REQUIRED)

function(zarn_pch_target name header)
  add_library(${name} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/pch.cpp)
  target_link_libraries(${name} PRIVATE zarn_options zarn_runtime nlohmann_json::nlohmann_json ${ARGN})
  target_precompile_headers(${name} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/${header})
  # g++ writes a different header on every build, and the compiler cache keys each unit on its header's bytes: a
  # header taken from the cache keeps the units' cache entries valid in a fresh build tree. It is keyed on its
  # absolute paths (no base directory): a header built in another checkout names that checkout's files, and here
  # g++ would take this tree's headers for different ones and define their classes twice.
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "env;CCACHE_BASEDIR=;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
  # Without its headers' modification times in it, the compiler cache takes clang's header: a fresh clone's files are
  # all new, and each clone compiled both headers again. Ninja still rebuilds one when a header it holds changes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
endfunction()

# Whether <target> gets the runtime's definitions (Asio's) from what it links, directly or through what
# those link publicly.
function(zarn_builds_on_runtime target out)
  set(todo ${target})
  set(seen)
  set(found FALSE)
  list(LENGTH todo left)
  while(left GREATER 0)
    list(POP_FRONT todo t)
    list(LENGTH todo left)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL "zarn_runtime" AND NOT t STREQUAL target)
      set(found TRUE)
      break()
    endif()
    get_target_property(type ${t} TYPE)
    set(links)
    if(t STREQUAL target AND NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} LINK_LIBRARIES)
    else()
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    foreach(l IN LISTS links)
      if(l AND NOT l MATCHES "^\\$<")   # $<LINK_ONLY:...> carries no definitions
        list(APPEND todo ${l})
        list(LENGTH todo left)
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zarn_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    zarn_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(zarn_use_shared_pch)
  # The fuzz build takes the same header: a unit there sees what it sees in the normal build. Without it, a source
  # that used the header's contents without including them compiled in one build and failed only in the other.
  if(NOT ZARN_SHARED_PCH)
    return()
  endif()
  zarn_pch_target(zarn_pch common.hpp)
  if(ZARN_BUILD_TESTS)
    zarn_pch_target(zarn_test_pch test.hpp GTest::gtest GTest::gmock)
    zarn_test_flags(zarn_test_pch)
  endif()
  zarn_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "^zarn_(test_)?pch$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(own OR reused OR NOT "zarn_options" IN_LIST links OR options MATCHES "-f")
      continue()
    endif()
    zarn_builds_on_runtime(${t} on_runtime)
    if(NOT on_runtime)
      continue()
    endif()
    get_target_property(is_test ${t} ZARN_TEST)
    if(is_test)
      # The test header carries the test framework's definitions: a test program without it (a fuzz target's
      # replay) keeps its own parsing.
      if(ZARN_BUILD_TESTS AND "GTest::gtest_main" IN_LIST links)
        target_precompile_headers(${t} REUSE_FROM zarn_test_pch)
      endif()
    else()
      target_precompile_headers(${t} REUSE_FROM zarn_pch)
    endif()
  endforeach()
endfunction()
