# The GTK 3 + WebKitGTK 4.1 backend of the platform layer, linked into the
# program with the embedded assets.
if(NOT CORVENLY_BUILD_SHELL)
  return()
endif()
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
file(GLOB CORVENLY_GTK_SOURCES CONFIGURE_DEPENDS src/platform/gtk/*.cpp)
add_library(corvenly_platform_gtk STATIC ${CORVENLY_GTK_SOURCES})
target_link_libraries(corvenly_platform_gtk PUBLIC corvenly_core PkgConfig::WEBKITGTK)

# The page bridge: the web-process extension that carries the page's
# commands and the shell's answers and scripts. The backend loads it only
# from the folder CORVENLY_PAGE_BRIDGE_FOLDER beside the running executable,
# so it is built into the tree's own folder and copied beside the programs
# built elsewhere (corvenly_page_bridge_beside).
# Its folder and file name (cmake/identity.cmake) reach every module as
# CORVENLY_PAGE_BRIDGE_FOLDER and CORVENLY_PAGE_BRIDGE_FILE.
pkg_check_modules(WEBKIT_EXTENSION REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
add_library(corvenly_page_bridge MODULE src/platform/gtk/web_process/page_bridge.cpp)
target_include_directories(corvenly_page_bridge PRIVATE src)
target_link_libraries(corvenly_page_bridge PRIVATE PkgConfig::WEBKIT_EXTENSION)
set_target_properties(corvenly_page_bridge PROPERTIES OUTPUT_NAME ${CORVENLY_PAGE_BRIDGE_NAME}
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${CORVENLY_PAGE_BRIDGE_FOLDER}
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
corvenly_without_sanitizers(corvenly_page_bridge)
add_dependencies(corvenly_platform_gtk corvenly_page_bridge)
# A copy of the page bridge beside `target`, a program whose folder is not
# the tree's own.
function(corvenly_page_bridge_beside target)
  get_target_property(folder ${target} RUNTIME_OUTPUT_DIRECTORY)
  set(copy ${folder}/${CORVENLY_PAGE_BRIDGE_FOLDER}/$<TARGET_FILE_NAME:corvenly_page_bridge>)
  add_custom_command(TARGET corvenly_page_bridge POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}/${CORVENLY_PAGE_BRIDGE_FOLDER}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:corvenly_page_bridge> ${copy}
    VERBATIM)
endfunction()
# The status-bar icon and the global hot key: without their libraries the
# shell builds and runs without them.
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
if(APPINDICATOR_FOUND)
  target_link_libraries(corvenly_platform_gtk PRIVATE PkgConfig::APPINDICATOR)
  target_compile_definitions(corvenly_platform_gtk PRIVATE CORVENLY_HAVE_APPINDICATOR=1)
else()
  message(STATUS "ayatana-appindicator3 not found: no status-bar icon")
endif()
pkg_check_modules(KEYBINDER IMPORTED_TARGET keybinder-3.0)
if(KEYBINDER_FOUND)
  target_link_libraries(corvenly_platform_gtk PRIVATE PkgConfig::KEYBINDER)
  target_compile_definitions(corvenly_platform_gtk PRIVATE CORVENLY_HAVE_KEYBINDER=1)
else()
  message(STATUS "keybinder-3.0 not found: no global hot key")
endif()
# The program's wiring, shared by main() and the in-process end-to-end tests.
add_library(corvenly_program STATIC src/program/desktop_program.cpp)
target_link_libraries(corvenly_program PUBLIC corvenly_platform_gtk corvenly_page_assets)
target_link_libraries(corvenly_main PRIVATE corvenly_program)
target_compile_definitions(corvenly_main PRIVATE CORVENLY_WITH_GTK_SHELL=1)
target_link_libraries(corvenly-desktop PRIVATE corvenly_program)

# The helpers of bench/shell_bench (the real program started as a process
# against a bare WebKitGTK window), built beside the benchmarks.
if(CORVENLY_BUILD_BENCH)
  add_executable(shell_launch_probe bench/shell_launch_probe.cpp)
  # It reads the window's pixels back to see the frame's first render.
  find_package(X11 REQUIRED)
  target_link_libraries(shell_launch_probe PRIVATE X11::X11)
  add_executable(shell_baseline_probe bench/shell_baseline_probe.cpp)
  target_link_libraries(shell_baseline_probe PRIVATE PkgConfig::WEBKITGTK)
  add_executable(shell_bench_fixture bench/shell_bench_fixture.cpp)
  target_link_libraries(shell_bench_fixture PRIVATE corvenly_core corvenly_assets_embedded)
  target_include_directories(shell_bench_fixture PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The page's command round trip of bench/shell_bench: the program's
  # start-up run in the probe's process, the page's calls timed against the
  # same calls made natively.
  add_executable(page_bridge_probe bench/page_bridge_probe.cpp)
  target_link_libraries(page_bridge_probe PRIVATE corvenly_program corvenly_e2e_support)
  target_compile_definitions(page_bridge_probe PRIVATE CORVENLY_PROGRAM_PATH="$<TARGET_FILE:corvenly-desktop>")
  set_target_properties(shell_launch_probe shell_baseline_probe shell_bench_fixture page_bridge_probe PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  corvenly_page_bridge_beside(page_bridge_probe)
  configure_file(bench/shell_bench ${CMAKE_BINARY_DIR}/bench/shell_bench @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endif()
