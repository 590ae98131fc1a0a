# The fuzz targets and their one driver (tests/fuzz/). In the address tree
# every folder of seeds under tests/fuzz/corpus/ is a test: the driver
# replays that target's seeds and runs its fixed set of mutations.
add_executable(fuzz_driver tests/fuzz/driver.cpp tests/fuzz/targets.cpp)
target_include_directories(fuzz_driver PRIVATE tests)
target_link_libraries(fuzz_driver PRIVATE corvenly_core corvenly_assets_fixture)
target_compile_definitions(fuzz_driver PRIVATE CORVENLY_FUZZ_CORPUS="${CMAKE_SOURCE_DIR}/tests/fuzz/corpus")
set_target_properties(fuzz_driver PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/fuzz)

if(CORVENLY_SANITIZE STREQUAL "address")
  file(GLOB CORVENLY_FUZZ_CORPORA LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/*)
  foreach(corpus ${CORVENLY_FUZZ_CORPORA})
    get_filename_component(target ${corpus} NAME)
    add_test(NAME fuzz.${target}
             COMMAND fuzz_driver --target ${target} --artifacts ${CMAKE_BINARY_DIR}/tests/artifacts/fuzz)
    set_tests_properties(fuzz.${target} PROPERTIES TIMEOUT 600 LABELS fuzz)
  endforeach()
endif()
