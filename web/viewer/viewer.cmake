# The viewer page (web/viewer): TypeScript on three.js, bundled by esbuild from the npm packages of its
# package-lock.json (scripts/install-deps installs them) and embedded in zarn as a generated C++ source of byte
# arrays (zarn_web_assets). Included from src/CMakeLists.txt.
find_program(ZARN_NODE node)
if(NOT ZARN_NODE)
  message(FATAL_ERROR "zarn embeds its browser viewer page, which is built with Node.js: install nodejs and npm "
                      "(scripts/install-deps does), then run scripts/install-deps")
endif()
set(ZARN_VIEWER_DIR ${PROJECT_SOURCE_DIR}/web/viewer)
set(ZARN_VIEWER_OUT ${CMAKE_CURRENT_BINARY_DIR}/viewer)
file(GLOB viewer_inputs CONFIGURE_DEPENDS ${ZARN_VIEWER_DIR}/src/*.ts ${ZARN_VIEWER_DIR}/assets/*)
add_custom_command(
  OUTPUT ${ZARN_VIEWER_OUT}/web_assets.cpp ${ZARN_VIEWER_OUT}/velna_viewer.js
  COMMAND ${ZARN_NODE} ${ZARN_VIEWER_DIR}/build.mjs --out-dir ${ZARN_VIEWER_OUT} --version ${PROJECT_VERSION}
  DEPENDS ${viewer_inputs} ${ZARN_VIEWER_DIR}/build.mjs ${ZARN_VIEWER_DIR}/index.html ${ZARN_VIEWER_DIR}/package-lock.json
  WORKING_DIRECTORY ${ZARN_VIEWER_DIR}
  COMMENT "Bundling the viewer page"
  VERBATIM)
add_library(zarn_web_assets STATIC ${ZARN_VIEWER_OUT}/web_assets.cpp)
target_include_directories(zarn_web_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(zarn_web_assets PRIVATE zarn_options)

if(ZARN_BUILD_TESTS)
  # The page's modules under node's test runner over the fixture streams, and the type check.
  add_test(NAME viewer_page.node COMMAND ${ZARN_NODE} ${ZARN_VIEWER_DIR}/test/run.mjs WORKING_DIRECTORY ${ZARN_VIEWER_DIR})
  add_test(NAME viewer_page.tsc COMMAND ${ZARN_NODE} ${ZARN_VIEWER_DIR}/node_modules/typescript/bin/tsc --noEmit -p ${ZARN_VIEWER_DIR})
endif()
