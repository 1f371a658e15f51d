# The page and its tests. Included at the end of CMakeLists.txt (after the static_files target
# and the test targets):   include(web/page.cmake)
#
# web_page: web/ is built by Vite into web/dist when its sources change, then copied into the
# static folder beside the binary, after static_files so that the page's index.html wins.
find_program(NPM_PROGRAM npm)
if(NPM_PROGRAM AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
  file(GLOB_RECURSE KELVORY_WEB_SOURCES CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/web/src/*
    ${CMAKE_SOURCE_DIR}/web/public/*
    ${CMAKE_SOURCE_DIR}/web/avatars/*)
  set(KELVORY_WEB_STAMP ${CMAKE_BINARY_DIR}/web_page.stamp)
  add_custom_command(
    OUTPUT ${KELVORY_WEB_STAMP}
    COMMAND ${NPM_PROGRAM} run --silent build
    COMMAND ${CMAKE_COMMAND} -E touch ${KELVORY_WEB_STAMP}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web
    DEPENDS ${KELVORY_WEB_SOURCES}
      ${CMAKE_SOURCE_DIR}/web/index.html
      ${CMAKE_SOURCE_DIR}/web/vite.config.ts
      ${CMAKE_SOURCE_DIR}/web/package.json
      ${CMAKE_SOURCE_DIR}/web/package-lock.json
    COMMENT "Building the page (npm run build in web/)"
    VERBATIM)
  add_custom_target(web_page ALL
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/web/dist ${CMAKE_BINARY_DIR}/static
    DEPENDS ${KELVORY_WEB_STAMP}
    COMMENT "Copying the page into static/"
    VERBATIM)
  if(TARGET static_files)
    add_dependencies(web_page static_files)
  endif()
endif()

if(KELVORY_TESTS)
  # The outside world of the browser tests: the fake model server and a WhatsApp container.
  add_executable(kelvory_e2e_fakes ${CMAKE_SOURCE_DIR}/tests/support/e2e_fakes.cpp)
  target_compile_definitions(kelvory_e2e_fakes PRIVATE KELVORY_E2E_FAKES=1)
  target_link_libraries(kelvory_e2e_fakes PRIVATE kelvory_testkit)
  set_target_properties(kelvory_e2e_fakes PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  # A fake TDLib JSON library with one scripted Telegram account (TDJSON_PATH in the browser tests).
  add_library(kelvory_fake_tdjson MODULE ${CMAKE_SOURCE_DIR}/tests/support/fake_tdjson_lib.cpp)
  target_compile_definitions(kelvory_fake_tdjson PRIVATE KELVORY_FAKE_TDJSON=1)
  target_link_libraries(kelvory_fake_tdjson PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(kelvory_fake_tdjson PROPERTIES PREFIX "" OUTPUT_NAME "fake_tdjson"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  add_dependencies(kelvory_e2e_fakes kelvory_fake_tdjson)

  if(NPM_PROGRAM AND EXISTS ${CMAKE_SOURCE_DIR}/web/package.json)
    add_test(NAME page_unit COMMAND ${NPM_PROGRAM} test --silent WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
    add_test(NAME page_e2e COMMAND bash ${CMAKE_SOURCE_DIR}/web/e2e/run.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(page_unit PROPERTIES TIMEOUT 300)
    set_tests_properties(page_e2e PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  endif()
endif()
