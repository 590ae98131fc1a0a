# The GTK 3 + WebKitGTK 4.1 backend of the platform layer, linked into the
# program with the embedded assets.
if(NOT CORVENLY_BUILD_SHELL)
  return()
endif()
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
file(GLOB CORVENLY_GTK_SOURCES CONFIGURE_DEPENDS src/platform/gtk/*.cpp)
add_library(corvenly_platform_gtk STATIC ${CORVENLY_GTK_SOURCES})
target_link_libraries(corvenly_platform_gtk PUBLIC corvenly_core PkgConfig::WEBKITGTK)
target_link_libraries(corvenly-desktop PRIVATE corvenly_platform_gtk corvenly_assets_embedded)
target_compile_definitions(corvenly-desktop PRIVATE CORVENLY_WITH_GTK_SHELL=1)
