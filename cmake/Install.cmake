# Install rules and the Debian packages: "wexa" (the program, its desktop entry, icons, metainfo and
# man page) and "wexa-home" (the home server, its systemd unit and man page).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(pkg_dir ${PROJECT_SOURCE_DIR}/packaging)
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
set(app_id example.wexa.app)

# The version the program reports is the package's.
file(STRINGS ${PROJECT_SOURCE_DIR}/wexa-base/src/version.hpp version_line REGEX "kVersion = \"")
string(REGEX MATCH "\"([^\"]+)\"" _ "${version_line}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "wexa-base/src/version.hpp says ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION}")
endif()

find_program(WEXA_HELP2MAN help2man)
find_program(WEXA_RSVG rsvg-convert)
find_program(WEXA_GZIP gzip)

# A man page made from the program's --help and --version, compressed as Debian wants it.
function(wexa_man_page target section description)
  if(NOT WEXA_HELP2MAN OR NOT WEXA_GZIP)
    return()
  endif()
  set(page ${pkg_out}/${target}.${section})
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${WEXA_HELP2MAN} --no-info --no-discard-stderr --section=${section} --name=${description}
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND ${WEXA_GZIP} -9nf ${page}
    DEPENDS ${target}
    COMMENT "Writing the man page of ${target}")
  add_custom_target(${target}_man ALL DEPENDS ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${ARGN})
endfunction()

# The changelog and copyright file of a package.
function(wexa_package_docs package component)
  set(changelog ${pkg_out}/${package}/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/${package}
    COMMAND ${WEXA_GZIP} -9nc ${pkg_dir}/changelog > ${changelog}
    DEPENDS ${pkg_dir}/changelog
    COMMENT "Compressing the changelog of ${package}")
  add_custom_target(${package}_docs ALL DEPENDS ${changelog})
  install(FILES ${changelog} ${pkg_dir}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
          COMPONENT ${component})
endfunction()

file(MAKE_DIRECTORY ${pkg_out})

if(TARGET wexa)
  install(TARGETS wexa RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
  install(FILES ${pkg_dir}/${app_id}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT app)
  install(FILES ${pkg_dir}/${app_id}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT app)
  install(FILES ${pkg_dir}/wexa.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${app_id}.svg COMPONENT app)
  if(WEXA_RSVG)
    set(pngs "")
    foreach(size 16 24 32 48 64 128 256 512)
      set(png ${pkg_out}/icons/${size}/${app_id}.png)
      add_custom_command(
        OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/icons/${size}
        COMMAND ${WEXA_RSVG} -w ${size} -h ${size} -o ${png} ${pkg_dir}/wexa.svg
        DEPENDS ${pkg_dir}/wexa.svg
        COMMENT "Drawing the ${size}px icon")
      list(APPEND pngs ${png})
      install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT app)
    endforeach()
    add_custom_target(wexa_icons ALL DEPENDS ${pngs})
  endif()
  wexa_man_page(wexa 1 "end-to-end encrypted messenger" app)
  wexa_package_docs(wexa app)
endif()

if(TARGET wexa-home)
  install(TARGETS wexa-home RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT home)
  install(FILES ${pkg_dir}/wexa-home.service DESTINATION lib/systemd/system COMPONENT home)
  install(FILES ${pkg_dir}/home.example.json DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/wexa-home/examples
          RENAME home.json COMPONENT home)
  wexa_man_page(wexa-home 1 "home server for WEXA" home)
  wexa_package_docs(wexa-home home)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wexa)
set(CPACK_PACKAGE_VENDOR "The WEXA developers")
set(CPACK_PACKAGE_CONTACT "The WEXA developers <dev@wexa.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL app home)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://wexa.example/)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_APP_PACKAGE_NAME wexa)
set(CPACK_COMPONENT_APP_DESCRIPTION "end-to-end encrypted messenger for people and teams
WEXA is a desktop messenger in which only the people in a conversation can
read it: messages, reactions, files and calls are encrypted on each device for
the devices of the others. Chats, groups and workspaces with channels and
roles; safety numbers and key-change warnings; linked devices and an encrypted
backup.")
# Voice and video notes open GStreamer when it is there; calls run in a WebRTC browser's window.
set(CPACK_DEBIAN_APP_PACKAGE_RECOMMENDS
    "libgstreamer1.0-0, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, chromium, gnome-keyring")
set(CPACK_DEBIAN_HOME_PACKAGE_NAME wexa-home)
set(CPACK_DEBIAN_HOME_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_HOME_PACKAGE_CONTROL_EXTRA ${pkg_dir}/home-deb/postinst ${pkg_dir}/home-deb/postrm)
set(CPACK_COMPONENT_HOME_DESCRIPTION "home server for WEXA
The server a WEXA home runs: accounts and sign-in, device attestations and
their key-transparency log, key packages, message delivery, attachments,
sealed drops and call tokens. It runs as the system user wexa-home from a
config in /etc/wexa-home/home.json (an example is in its documentation).")
include(CPack)
