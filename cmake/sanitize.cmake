# Sanitizer trees (make check-sanitize): CORVENLY_SANITIZE=address builds
# with AddressSanitizer and UndefinedBehaviorSanitizer, =thread with
# ThreadSanitizer. Every program of such a tree gets the default options and
# suppression files compiled in (tests/sanitizers/defaults.cpp), so a test
# program run alone reports exactly as it does under make check-sanitize.

# Drops the sanitizer flags from `target`: for code that runs inside a
# program that is not instrumented (WebKit's web process).
function(corvenly_without_sanitizers target)
  if(NOT corvenly_sanitize_flags)
    return()
  endif()
  # Nor the sanitizers' options (they need the sanitizer's runtime).
  set_property(TARGET ${target} PROPERTY CORVENLY_WITHOUT_SANITIZERS TRUE)
  foreach(property COMPILE_OPTIONS LINK_OPTIONS)
    get_target_property(options ${target} ${property})
    if(options)
      list(REMOVE_ITEM options ${corvenly_sanitize_flags})
      set_property(TARGET ${target} PROPERTY ${property} ${options})
    endif()
  endforeach()
endfunction()

if(CORVENLY_SANITIZE STREQUAL "")
  return()
elseif(CORVENLY_SANITIZE STREQUAL "address")
  set(corvenly_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # GCC 12 finds "maybe uninitialized" members in moves of empty
  # std::optional values once they are instrumented; the plain tree keeps
  # the warning.
  add_compile_options(-Wno-maybe-uninitialized)
elseif(CORVENLY_SANITIZE STREQUAL "thread")
  set(corvenly_sanitize_flags -fsanitize=thread)
  # Asio fences each handler's completion, which ThreadSanitizer does not
  # model; its handler queue is also guarded by the scheduler's mutex, which
  # it does.
  add_compile_options(-Wno-tsan)
else()
  message(FATAL_ERROR "CORVENLY_SANITIZE must be empty, address or thread: ${CORVENLY_SANITIZE}")
endif()
# -O1 and line tables only: these trees are built in every CI run, and a
# report needs no more than file and line.
add_compile_options(${corvenly_sanitize_flags} -fno-omit-frame-pointer -O1 -g1)
add_link_options(${corvenly_sanitize_flags})

add_library(corvenly_sanitizer_defaults OBJECT tests/sanitizers/defaults.cpp)
target_compile_definitions(corvenly_sanitizer_defaults PRIVATE
  CORVENLY_SANITIZER_DIR="${CMAKE_SOURCE_DIR}/tests/sanitizers")

function(corvenly_link_sanitizer_defaults)
  get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(uninstrumented ${target} CORVENLY_WITHOUT_SANITIZERS)
    if(type STREQUAL "EXECUTABLE" AND NOT uninstrumented)
      target_link_libraries(${target} PRIVATE corvenly_sanitizer_defaults)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL corvenly_link_sanitizer_defaults)
