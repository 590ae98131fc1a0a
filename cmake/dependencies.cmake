find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3>=3.40)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)

# FTS5 must be compiled into the system SQLite.
include(CheckCSourceRuns)
set(CMAKE_REQUIRED_LIBRARIES ${SQLITE3_LINK_LIBRARIES})
set(CMAKE_REQUIRED_INCLUDES ${SQLITE3_INCLUDE_DIRS})
check_c_source_runs([[
#include <sqlite3.h>
int main(void) { return sqlite3_compileoption_used("ENABLE_FTS5") ? 0 : 1; }
]] CORVENLY_SQLITE_HAS_FTS5)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_INCLUDES)
if(NOT CORVENLY_SQLITE_HAS_FTS5)
  message(FATAL_ERROR "the system SQLite lacks FTS5")
endif()

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)

add_library(corvenly_deps INTERFACE)
target_include_directories(corvenly_deps INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(corvenly_deps INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(corvenly_deps INTERFACE
  nlohmann_json::nlohmann_json OpenSSL::Crypto
  PkgConfig::SQLITE3 PkgConfig::SODIUM PkgConfig::BROTLI Threads::Threads)
