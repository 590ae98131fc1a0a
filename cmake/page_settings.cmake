# cmake -P cmake/page_settings.cmake
# Prints the page's build settings of a tree configured the ordinary way (the
# defaults of cmake/identity.cmake and cmake/signin.cmake), one NAME=value a
# line, for scripts/app-build when it is given none.
include(${CMAKE_CURRENT_LIST_DIR}/identity.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/signin.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "VITE_CORVENLY_API_ORIGIN=${CORVENLY_API_ORIGIN}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "VITE_CORVENLY_AUTH_PROVIDER_HOST=${CORVENLY_AUTH_PROVIDER_HOST}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "VITE_CORVENLY_DESKTOP_CLIENT_ID=${CORVENLY_DESKTOP_CLIENT_ID}")
