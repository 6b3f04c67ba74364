# Shared precompiled headers, in layers. A unit parses the standard library, fmt, Asio, the runtime, JSON, the
# schemas and the client's and the SDK's device layers again and again. Each layer's header holds what the units of
# the targets that build on its library parse most, precompiled once for the libraries and programs (<layer>_pch)
# and once for the tests (<layer>_test_pch: their flags differ, and a compiler takes a header only with the flags it
# was built with). zarn_use_shared_pch(), run once every target exists, gives each target of ours the highest layer
# it builds on, unless it has a header of its own or flags of its own.

find_package(nlohmann_json 3 REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)

function(zarn_pch_target name header)
  add_library(${name} OBJECT ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch/pch.cpp)
  target_link_libraries(${name} PRIVATE zarn_options ${ARGN})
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

# zarn_pch_code(<name> <link>...): clang compiles the inline functions of <name>'s header and the templates it
# instantiates once, into the library <name>_code, instead of in every unit that calls them; the targets that take
# the header link that library.
function(zarn_pch_code name)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir)
  set_source_files_properties(${dir}/cmake_pch.hxx.cxx PROPERTIES COMPILE_OPTIONS -fpch-codegen)
  # clang compiles a precompiled header as a serialised syntax tree (-x ast); the header is another target's output.
  set_source_files_properties(${dir}/cmake_pch.hxx.pch PROPERTIES LANGUAGE CXX GENERATED TRUE
                              COMPILE_OPTIONS "-x;ast;-Wno-unused-command-line-argument"
                              OBJECT_DEPENDS ${dir}/cmake_pch.hxx.pch)
  add_library(${name}_code STATIC ${dir}/cmake_pch.hxx.pch)
  target_link_libraries(${name}_code PRIVATE zarn_options ${ARGN})
  # It holds every inline function of the header, used or not, and some call what no library defines (the test
  # framework's printers of char8_t strings): the linker drops the unused ones and does not ask for those.
  target_link_options(${name}_code INTERFACE -Wl,--gc-sections)
endfunction()

# Whether <target> builds on <lib>: links it, directly or through what links it publicly.
function(zarn_builds_on target lib out)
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
    if(t STREQUAL lib AND NOT t STREQUAL target)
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

# The layers, each for the targets that build on its library (every target of ours, JSON, the runtime, the client,
# the SDK): a unit finds in its layer's header what most units of its kind parse, and the header holds only what
# the target may include. g++ takes the runtime's layer alone: it loads the whole of a header into every unit, and
# a larger one, with the SDK's most included headers, saved it nothing.
set(ZARN_PCH_LAYERS zarn_runtime)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(ZARN_PCH_LAYERS zarn_options zarn_json zarn_runtime zarn_client zarn_sdk)
endif()
# Each layer's header for the libraries and programs, and for the tests.
set(ZARN_PCH_HEADERS_zarn_options std.hpp test_std.hpp)
set(ZARN_PCH_HEADERS_zarn_json base.hpp test_base.hpp)
set(ZARN_PCH_HEADERS_zarn_runtime common.hpp test.hpp)
set(ZARN_PCH_HEADERS_zarn_client client.hpp test_client.hpp)
set(ZARN_PCH_HEADERS_zarn_sdk sdk.hpp test_sdk.hpp)

function(zarn_use_shared_pch)
  # The fuzz build takes the same headers: a unit there sees what it sees in the normal build. Without it, a source
  # that used the header's contents without including them compiled in one build and failed only in the other.
  if(NOT ZARN_SHARED_PCH)
    return()
  endif()
  foreach(layer IN LISTS ZARN_PCH_LAYERS)
    list(GET ZARN_PCH_HEADERS_${layer} 0 header)
    list(GET ZARN_PCH_HEADERS_${layer} 1 test_header)
    # What the header's includes need: the layer's library, and JSON and Eigen, which some layers' libraries link
    # privately.
    set(extra ${layer})
    if(layer MATCHES "^zarn_(json|client|sdk)$")
      list(APPEND extra zarn_json nlohmann_json::nlohmann_json)
    endif()
    if(layer STREQUAL "zarn_sdk")
      list(APPEND extra Eigen3::Eigen)
    endif()
    list(REMOVE_DUPLICATES extra)
    zarn_pch_target(${layer}_pch ${header} ${extra})
    if(ZARN_BUILD_TESTS)
      set(test_links GTest::gtest GTest::gmock ${extra})
      zarn_pch_target(${layer}_test_pch ${test_header} ${test_links})
      zarn_test_flags(${layer}_test_pch)
      if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        zarn_pch_code(${layer}_test_pch ${test_links})
        zarn_test_flags(${layer}_test_pch_code)
      endif()
    endif()
  endforeach()
  zarn_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR t MATCHES "_pch(_code)?$")
      continue()
    endif()
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    get_target_property(reused ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(options ${t} COMPILE_OPTIONS)
    get_target_property(links ${t} LINK_LIBRARIES)
    if(own OR reused OR NOT "zarn_options" IN_LIST links OR options MATCHES "-f")
      continue()
    endif()
    get_target_property(is_test ${t} ZARN_TEST)
    # The test header carries the test framework's definitions: a test program without it (a fuzz target's
    # replay) keeps its own parsing.
    if(is_test AND NOT (ZARN_BUILD_TESTS AND "GTest::gtest_main" IN_LIST links))
      continue()
    endif()
    set(kind _pch)
    if(is_test)
      set(kind _test_pch)
    endif()
    # The highest layer the target builds on: the first from the top.
    set(layers ${ZARN_PCH_LAYERS})
    list(REVERSE layers)
    set(pch)
    foreach(layer IN LISTS layers)
      zarn_builds_on(${t} ${layer} on_layer)
      if(on_layer)
        set(pch ${layer}${kind})
        break()
      endif()
    endforeach()
    if(pch)
      target_precompile_headers(${t} REUSE_FROM ${pch})
      if(TARGET ${pch}_code)
        target_link_libraries(${t} PRIVATE ${pch}_code)
      endif()
    endif()
  endforeach()
endfunction()
