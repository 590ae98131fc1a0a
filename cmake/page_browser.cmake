# The built page in Debian's Chromium, headless and without the network
# (app/test/browser/frameInChromium.mjs): what jsdom cannot see, the colours
# and the layout, checked with axe-core in both themes. Screenshots of each
# view go to build/tests/artifacts/browser. It runs on the page's Node.js
# (scripts/app-npm), as the page's build and tests do.
if(CORVENLY_SANITIZE OR NOT CORVENLY_APP_DIST)
  return()
endif()
add_test(NAME page_browser.frame
         COMMAND ${CMAKE_SOURCE_DIR}/scripts/app-npm exec -- node ${CMAKE_SOURCE_DIR}/app/test/browser/frameInChromium.mjs
                 ${CORVENLY_APP_DIST} ${CMAKE_BINARY_DIR}/tests/artifacts/browser)
set_tests_properties(page_browser.frame PROPERTIES TIMEOUT 300 LABELS browser COST 60)
