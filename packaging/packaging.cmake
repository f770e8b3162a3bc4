# Installation layout and the Debian package (scripts/package.sh runs CPack on it).
# /usr/bin/zelvobridge and zelvobridge-cli, private helpers under /usr/lib/zelvobridge, and the
# desktop integration files under /usr/share, named after the application id.

include(GNUInstallDirs)

set(ZELVOBRIDGE_APP_ID "com.zelvo.zelvobridge")
set(ZELVOBRIDGE_RELEASE_DATE "2026-12-15" CACHE STRING "Date of this release, for the AppStream data and the package changelog")
set(ZELVOBRIDGE_PACKAGE_VERSION "${PROJECT_VERSION}+${ZELVOBRIDGE_BUILD_NUMBER}")
set(ZELVOBRIDGE_HELPER_DIR "lib/zelvobridge")

install(PROGRAMS "$<TARGET_FILE:ZelvoBridge>" DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME zelvobridge)
# Renamed programs are not stripped by a stripping install (install(TARGETS) cannot rename).
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zelvobridge\")
endif()")
install(TARGETS zelvobridge-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The map engine plugin, loaded from beside the helpers when a map is first opened.
install(TARGETS zelvobridge_map LIBRARY DESTINATION ${ZELVOBRIDGE_HELPER_DIR})
# Helper programs the transports start, when this build has them.
foreach(helper afcclient mtp_bridge)
  if(TARGET ${helper})
    install(TARGETS ${helper} RUNTIME DESTINATION ${ZELVOBRIDGE_HELPER_DIR})
  endif()
endforeach()

set(packaging_dir ${CMAKE_CURRENT_SOURCE_DIR}/packaging)
install(FILES ${packaging_dir}/${ZELVOBRIDGE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${packaging_dir}/icons/${ZELVOBRIDGE_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256 512)
  install(FILES ${packaging_dir}/icons/hicolor/${size}x${size}/${ZELVOBRIDGE_APP_ID}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${packaging_dir}/zelvobridge-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME zelvobridge-cli)

set(ZELVOBRIDGE_RELEASES
  "    <release version=\"${PROJECT_VERSION}\" date=\"${ZELVOBRIDGE_RELEASE_DATE}\">\n      <url type=\"details\">${ZELVOBRIDGE_WEBSITE_URL}/ZelvoBridge/download</url>\n    </release>")
configure_file(${packaging_dir}/${ZELVOBRIDGE_APP_ID}.metainfo.xml.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/${ZELVOBRIDGE_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/${ZELVOBRIDGE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Debian's documentation folder: the copyright file and a changelog in Debian's format.
configure_file(${packaging_dir}/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright @ONLY)
string(TIMESTAMP changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  "zelvobridge (${ZELVOBRIDGE_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}, build ${ZELVOBRIDGE_BUILD_NUMBER}.\n\n"
  " -- Zelvo <zelvobridge@zelvo.example>  ${changelog_date}\n")
find_program(GZIP_PROGRAM gzip)
find_program(HELP2MAN_PROGRAM help2man)
set(doc_outputs ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nkf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog VERBATIM)

# Manual pages from the programs' own --help and --version.
if(HELP2MAN_PROGRAM AND GZIP_PROGRAM)
  set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging/man)
  file(MAKE_DIRECTORY ${man_dir})
  add_custom_command(OUTPUT ${man_dir}/zelvobridge.1.gz
    COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1
            "--name=move DJI Fly waypoint missions between a computer and a drone's controller"
            --output=${man_dir}/zelvobridge.1 $<TARGET_FILE:ZelvoBridge>
    COMMAND ${GZIP_PROGRAM} -9nf ${man_dir}/zelvobridge.1
    DEPENDS ZelvoBridge VERBATIM)
  add_custom_command(OUTPUT ${man_dir}/zelvobridge-cli.1.gz
    COMMAND ${HELP2MAN_PROGRAM} --no-info --section=1
            "--name=DJI Fly waypoint missions from a terminal: devices, transfers and KMZ files"
            --output=${man_dir}/zelvobridge-cli.1 $<TARGET_FILE:zelvobridge-cli>
    COMMAND ${GZIP_PROGRAM} -9nf ${man_dir}/zelvobridge-cli.1
    DEPENDS zelvobridge-cli VERBATIM)
  list(APPEND doc_outputs ${man_dir}/zelvobridge.1.gz ${man_dir}/zelvobridge-cli.1.gz)
  install(FILES ${man_dir}/zelvobridge.1.gz ${man_dir}/zelvobridge-cli.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
add_custom_target(zelvobridge_docs ALL DEPENDS ${doc_outputs})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zelvobridge)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zelvobridge")
set(CPACK_PACKAGE_VENDOR "Zelvo")
set(CPACK_PACKAGE_VERSION "${ZELVOBRIDGE_PACKAGE_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "move DJI Fly waypoint missions between a computer and a drone's controller")
set(CPACK_PACKAGE_DESCRIPTION
  "ZelvoBridge moves waypoint missions (KMZ files) between a folder on this\ncomputer and the DJI Fly app on an Android phone, a DJI RC controller or an\niPhone, over ADB, MTP or Apple File Conduit. It shows previews drawn from the\nwaypoints, a map of each mission and USB diagnostics, and keeps the previous\nversion of every mission it replaces.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zelvo <zelvobridge@zelvo.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${ZELVOBRIDGE_WEBSITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The connection tools and the rules that let a normal user reach phones are optional: each
# serves one kind of device.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "adb, usbmuxd, libimobiledevice-utils, android-sdk-platform-tools-common, libmtp-runtime, fonts-noto-color-emoji")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
