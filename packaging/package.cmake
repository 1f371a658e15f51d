# The Debian package: install rules for a relocatable tree under /usr/lib/kelvory-assistant (the
# program, its window module, the page and the two native libraries it loads beside itself), the
# desktop integration files, and CPack's DEB generator. Included at the end of CMakeLists.txt.
#   cmake --install build --prefix /tmp/root/usr     a tree
#   cpack --config build/CPackConfig.cmake           the .deb (scripts/package makes a Release one)
set(KELVORY_PKG kelvory-assistant)
set(KELVORY_PKG_LIB lib/${KELVORY_PKG})
set(KELVORY_PKG_DIR ${CMAKE_SOURCE_DIR}/packaging/linux)

install(TARGETS kelvory RUNTIME DESTINATION ${KELVORY_PKG_LIB})
if(TARGET kelvory_window)
  install(TARGETS kelvory_window LIBRARY DESTINATION ${KELVORY_PKG_LIB})
endif()
install(DIRECTORY ${CMAKE_BINARY_DIR}/static DESTINATION ${KELVORY_PKG_LIB}
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(KELVORY_TDJSON ${CMAKE_SOURCE_DIR}/node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so)
set(KELVORY_ORT ${CMAKE_SOURCE_DIR}/node_modules/com.github.asus4.onnxruntime/Plugins/Linux/x64/libonnxruntime.so)
foreach(lib ${KELVORY_TDJSON} ${KELVORY_ORT})
  if(EXISTS ${lib})
    install(FILES ${lib} DESTINATION ${KELVORY_PKG_LIB}
      PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endforeach()
# /usr/bin/kelvory: a relative link into the program's folder (it finds its files beside itself).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/package-files)
file(CREATE_LINK ../${KELVORY_PKG_LIB}/kelvory ${CMAKE_BINARY_DIR}/package-files/kelvory SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package-files/kelvory DESTINATION bin)

install(FILES ${KELVORY_PKG_DIR}/kelvory-assistant.desktop DESTINATION share/applications)
string(TIMESTAMP KELVORY_RELEASE_DATE "%Y-%m-%d" UTC)
set(RELEASE_DATE ${KELVORY_RELEASE_DATE})
configure_file(${KELVORY_PKG_DIR}/io.kelvory.Assistant.metainfo.xml
  ${CMAKE_BINARY_DIR}/package-files/io.kelvory.Assistant.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package-files/io.kelvory.Assistant.metainfo.xml DESTINATION share/metainfo)
install(FILES ${KELVORY_PKG_DIR}/kelvory-assistant.svg DESTINATION share/icons/hicolor/scalable/apps)

# PNG icons drawn from the SVG; the man page and the Debian changelog compressed as Debian wants.
find_program(RSVG_CONVERT rsvg-convert)
find_program(GZIP_PROGRAM gzip)
set(KELVORY_ICONS ${CMAKE_BINARY_DIR}/package-files/icons)
set(KELVORY_MAN ${CMAKE_BINARY_DIR}/package-files/kelvory.1.gz)
set(KELVORY_CHANGELOG ${CMAKE_BINARY_DIR}/package-files/changelog.gz)
configure_file(${KELVORY_PKG_DIR}/changelog ${CMAKE_BINARY_DIR}/package-files/changelog @ONLY)
set(KELVORY_PACKAGE_OUTPUTS ${KELVORY_MAN} ${KELVORY_CHANGELOG})
add_custom_command(OUTPUT ${KELVORY_MAN}
  COMMAND ${GZIP_PROGRAM} -9nc ${KELVORY_PKG_DIR}/kelvory.1 > ${KELVORY_MAN}
  DEPENDS ${KELVORY_PKG_DIR}/kelvory.1 VERBATIM)
add_custom_command(OUTPUT ${KELVORY_CHANGELOG}
  COMMAND ${GZIP_PROGRAM} -9nc ${CMAKE_BINARY_DIR}/package-files/changelog > ${KELVORY_CHANGELOG}
  DEPENDS ${CMAKE_BINARY_DIR}/package-files/changelog VERBATIM)
if(RSVG_CONVERT)
  list(APPEND KELVORY_PACKAGE_OUTPUTS ${KELVORY_ICONS}/256x256/kelvory-assistant.png)
  add_custom_command(OUTPUT ${KELVORY_ICONS}/256x256/kelvory-assistant.png
    COMMAND bash ${KELVORY_PKG_DIR}/make_icons.sh ${KELVORY_PKG_DIR}/kelvory-assistant.svg ${KELVORY_ICONS}
    DEPENDS ${KELVORY_PKG_DIR}/kelvory-assistant.svg ${KELVORY_PKG_DIR}/make_icons.sh VERBATIM)
  foreach(size 48 128 256)
    install(FILES ${KELVORY_ICONS}/${size}x${size}/kelvory-assistant.png
      DESTINATION share/icons/hicolor/${size}x${size}/apps OPTIONAL)
  endforeach()
endif()
add_custom_target(package_files ALL DEPENDS ${KELVORY_PACKAGE_OUTPUTS})
install(FILES ${KELVORY_MAN} DESTINATION share/man/man1)
install(FILES ${KELVORY_PKG_DIR}/copyright ${KELVORY_CHANGELOG} DESTINATION share/doc/${KELVORY_PKG})
install(FILES ${KELVORY_PKG_DIR}/lintian-overrides DESTINATION share/lintian/overrides RENAME ${KELVORY_PKG})
foreach(pair "${KELVORY_TDJSON}|LICENSE.tdjson" "${KELVORY_ORT}|LICENSE.onnxruntime")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 lib)
  list(GET pair 1 name)
  get_filename_component(dir ${lib} DIRECTORY)
  if(name STREQUAL "LICENSE.onnxruntime")
    get_filename_component(dir ${dir}/../../.. ABSOLUTE)
  endif()
  if(EXISTS ${dir}/LICENSE)
    install(FILES ${dir}/LICENSE DESTINATION share/doc/${KELVORY_PKG} RENAME ${name})
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KELVORY_PKG})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvory")
set(CPACK_PACKAGE_CONTACT "Kelvory <support@kelvory.io>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first assistant for work communications")
set(CPACK_PACKAGE_DESCRIPTION
  "Reads the chats you select in WhatsApp, Telegram, Teams and Exchange mail,\nkeeps them in a local archive and answers questions about them with links\nto the messages the answers rest on: digests of what is new, reply drafts\nsent after you confirm, a memory of tasks and facts.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kelvory.io")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs the application runs: speech and pictures (ffmpeg, OCR) are needed for media text,
# the document converters only for some attachments.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ffmpeg, tesseract-ocr, tesseract-ocr-rus, poppler-utils")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify-bin, xdg-utils, tesseract-ocr-eng, imagemagick, antiword, catdoc, odt2txt, unrtf")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
include(CPack)

if(KELVORY_TESTS)
  add_test(NAME debian_package
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/packaging/check_package.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(debian_package PROPERTIES TIMEOUT 900)
endif()
