# The embedded web assets: the web client is built with Vite (app/ ->
# app/static/dist), then tools/asset_table_gen compresses the build output
# into a generated source with the asset table.
add_executable(asset_table_gen tools/asset_table_gen.cpp)
target_link_libraries(asset_table_gen PRIVATE corvenly_core)
set_target_properties(asset_table_gen PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# Generates a table library from a folder. The table is the function
# corvenly::assets::<function>().
function(corvenly_asset_table target folder function)
  set(cpp ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  set(blob ${CMAKE_BINARY_DIR}/generated/${target}.bin)
  add_custom_command(
    OUTPUT ${cpp} ${blob}
    COMMAND asset_table_gen ${folder} ${cpp} ${blob} ${function}
    DEPENDS asset_table_gen ${ARGN}
    COMMENT "Compressing ${folder} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${cpp})
  set_source_files_properties(${cpp} PROPERTIES OBJECT_DEPENDS ${blob})
  target_link_libraries(${target} PUBLIC corvenly_core)
endfunction()

# scripts/app-npm runs npm on a Node.js the page accepts: the system's, or
# one it installs from the npm registry where the system's is too old.
find_program(CORVENLY_NPM npm)
if(NOT CORVENLY_NPM)
  message(FATAL_ERROR "node and npm are required to build the web client in app/ "
                      "(install them with scripts/install-deps)")
endif()

set(CORVENLY_APP_DIR ${CMAKE_SOURCE_DIR}/app)
file(GLOB_RECURSE CORVENLY_APP_SOURCES CONFIGURE_DEPENDS
  ${CORVENLY_APP_DIR}/src/* ${CORVENLY_APP_DIR}/public/*)

# Builds the page for one service origin into `dist` and compresses it into
# the table library `target`. The page's built-in service origin,
# identity-provider host and client id are the native build settings of
# the same names; `.corvenly-desktop-env.json` beside the page names the
# origin (nothing reads it). `build_options` for scripts/app-build; ARGN:
# steps this build must come after.
function(corvenly_page_build target dist origin build_options)
  string(MAKE_C_IDENTIFIER ${target} name)
  set(stamp ${CMAKE_BINARY_DIR}/generated/${name}-dist.stamp)
  set(env_json ${CMAKE_BINARY_DIR}/generated/${name}-desktop-env.json)
  file(CONFIGURE OUTPUT ${env_json}
    CONTENT "{\"environment\":\"production\",\"api_origin\":\"${origin}\"}\n")
  add_custom_command(
    OUTPUT ${stamp} ${dist}/index.html
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/app-deps
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/app-build ${build_options} ${dist}
            ${origin} ${CORVENLY_AUTH_PROVIDER_HOST} ${CORVENLY_DESKTOP_CLIENT_ID}
    COMMAND ${CMAKE_COMMAND} -E copy ${env_json} ${dist}/.corvenly-desktop-env.json
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    WORKING_DIRECTORY ${CORVENLY_APP_DIR}
    DEPENDS ${CORVENLY_APP_SOURCES} ${CORVENLY_APP_DIR}/index.html ${CORVENLY_APP_DIR}/package.json
            ${CORVENLY_APP_DIR}/package-lock.json ${CORVENLY_APP_DIR}/vite.config.ts
            ${CORVENLY_APP_DIR}/tsconfig.json ${env_json} ${ARGN}
    COMMENT "Building the web client (${dist})"
    VERBATIM)
  corvenly_asset_table(${target} ${dist} embedded_asset_table ${stamp})
  set(${name}_stamp ${stamp} PARENT_SCOPE)
endfunction()

# The release page into the page's own folder, which app/'s tests read.
set(CORVENLY_APP_DIST ${CORVENLY_APP_DIR}/static/dist)
corvenly_page_build(corvenly_assets_embedded ${CORVENLY_APP_DIST} ${CORVENLY_API_ORIGIN} "")
# The fake service's page into a folder of the build's own, after the
# release page, whose build checked the same sources' types.
if(CORVENLY_FAKE_SERVICE_BUILD)
  corvenly_page_build(corvenly_assets_fake ${CMAKE_BINARY_DIR}/fake-service/app-dist
                      ${CORVENLY_FAKE_SERVICE_ORIGIN} --no-typecheck ${corvenly_assets_embedded_stamp})
endif()
# The page of the program being linked: the fake service's for the targets
# that set CORVENLY_FAKE_SERVICE (cmake/service.cmake).
add_library(corvenly_page_assets INTERFACE)
target_link_libraries(corvenly_page_assets INTERFACE
  "$<IF:$<BOOL:$<TARGET_PROPERTY:CORVENLY_FAKE_SERVICE>>,corvenly_assets_fake,corvenly_assets_embedded>")

# A small fixture dist for the asset tests.
set(CORVENLY_FIXTURE_DIST ${CMAKE_SOURCE_DIR}/tests/fixtures/dist)
file(GLOB_RECURSE CORVENLY_FIXTURE_FILES CONFIGURE_DEPENDS ${CORVENLY_FIXTURE_DIST}/*)
corvenly_asset_table(corvenly_assets_fixture ${CORVENLY_FIXTURE_DIST} fixture_asset_table ${CORVENLY_FIXTURE_FILES})

# Test and benchmark programs are defined later; link the tables then.
function(corvenly_link_asset_tables)
  foreach(test assets_test shell_startup_test)
    if(TARGET ${test})
      target_link_libraries(${test} PRIVATE corvenly_assets_fixture)
      target_compile_definitions(${test} PRIVATE CORVENLY_FIXTURE_DIST="${CORVENLY_FIXTURE_DIST}")
    endif()
  endforeach()
  if(TARGET assets_bench)
    target_link_libraries(assets_bench PRIVATE corvenly_assets_embedded)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvenly_link_asset_tables)
