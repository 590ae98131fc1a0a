# Benchmarks: bench/<name>.cpp becomes bench/<name>; never part of make test.
find_package(benchmark REQUIRED)
file(GLOB CORVENLY_BENCHES CONFIGURE_DEPENDS bench/*_bench.cpp)
foreach(bench_source ${CORVENLY_BENCHES})
  get_filename_component(bench_name ${bench_source} NAME_WE)
  add_executable(${bench_name} ${bench_source})
  set_target_properties(${bench_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_link_libraries(${bench_name} PRIVATE corvenly_core benchmark::benchmark)
  # Header-only fixtures from tests/support (scratch folders, file helpers).
  target_include_directories(${bench_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endforeach()
