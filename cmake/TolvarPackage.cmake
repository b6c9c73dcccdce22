# Install rules and the Debian packages (Linux):
#   tolvar      the daemon as a system service, tolvar-ctl, tolvar-portal and
#               its service template, the settings file, man pages
#   tolvar-gui  skiv with its menu entry and icons; depends on tolvar
# A package is built from a Release build configured with
#   -DCMAKE_INSTALL_PREFIX=/usr -DTOLVAR_PACKAGING=ON
#   -DTOLVAR_DEVELOPMENT_BUILD=OFF -DTOLVAR_API_URL=https://api.example.net
# then `cpack -G DEB` in the build folder (scripts/package does all of it).
# TOLVAR_PACKAGING makes the man pages (help2man, from each program's --help)
# and the icons' PNG sizes (rsvg-convert, from the one SVG) required.
include(GNUInstallDirs)

option(TOLVAR_PACKAGING "Make man pages and PNG icons for the install rules (needs help2man, rsvg-convert)" OFF)

set(packaging ${PROJECT_SOURCE_DIR}/packaging/linux)
set(TOLVAR_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "Where the system's units go")

install(TARGETS tolvar-daemon tolvar-ctl tolvar-portal RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT daemon)
install(FILES ${packaging}/systemd/tolvar-daemon.service ${packaging}/systemd/tolvar-portal@.service
        DESTINATION ${TOLVAR_SYSTEMD_UNIT_DIR} COMPONENT daemon)
install(FILES ${packaging}/daemon.conf DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/tolvar COMPONENT daemon)
install(FILES ${packaging}/portal-example.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT daemon)

install(TARGETS skiv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gui)
install(FILES ${packaging}/desktop/tolvar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT gui)
install(FILES ${packaging}/desktop/tolvar.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT gui)

# Each package's copyright and changelog, as Debian asks of every package.
set(doc_dir ${CMAKE_CURRENT_BINARY_DIR}/package-doc)
set(changelog ${doc_dir}/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${doc_dir}
                   COMMAND gzip -9n < ${packaging}/debian/changelog > ${changelog}
                   DEPENDS ${packaging}/debian/changelog VERBATIM)
add_custom_target(package_doc ALL DEPENDS ${changelog})
# Lintian's overrides: each warning kept, with the reason beside it.
foreach(pair "daemon;tolvar" "gui;tolvar-gui")
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${packaging}/debian/copyright ${changelog}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${packaging}/lintian/${package} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT ${component})
endforeach()

if(TOLVAR_PACKAGING)
  find_program(HELP2MAN help2man REQUIRED)
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  set(man_dir ${CMAKE_CURRENT_BINARY_DIR}/man)
  set(pages)
  foreach(entry "tolvar-daemon;daemon;joins this machine to a Tolvar mesh (system service)"
                "tolvar-ctl;daemon;commands the Tolvar daemon from a terminal"
                "tolvar-portal;daemon;exports a LAN into a Tolvar mesh"
                "skiv;gui;the Tolvar desktop client")
    list(GET entry 0 program)
    list(GET entry 1 component)
    list(GET entry 2 summary)
    set(page ${man_dir}/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${man_dir}
                       COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                               ${HELP2MAN} --no-info --no-discard-stderr --section=1 --name=${summary}
                               --output=${man_dir}/${program}.1 $<TARGET_FILE:${program}>
                       COMMAND gzip -9nf ${man_dir}/${program}.1
                       DEPENDS ${program} VERBATIM)
    list(APPEND pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()

  set(icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
  set(icons)
  foreach(size 16 22 24 32 48 64 128 256)
    set(icon ${icon_dir}/${size}/tolvar.png)
    add_custom_command(OUTPUT ${icon}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}/${size}
                       COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${icon}
                               ${packaging}/desktop/tolvar.svg
                       DEPENDS ${packaging}/desktop/tolvar.svg VERBATIM)
    list(APPEND icons ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT gui)
  endforeach()
  add_custom_target(package_extras ALL DEPENDS ${pages} ${icons})
endif()

set(CPACK_PACKAGE_NAME tolvar)
set(CPACK_PACKAGE_VENDOR "Tolvar")
set(CPACK_PACKAGE_CONTACT "Tolvar maintainers <maintainers@tolvar.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mesh VPN client: joins this machine to a Tolvar mesh")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon gui)
set(CPACK_COMPONENT_GUI_DEPENDS daemon)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tolvar.example")

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tolvar)
# adduser makes the service's user; the portal runs ip and nft.
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "iproute2, nftables")
set(CPACK_COMPONENT_DAEMON_DESCRIPTION
    "mesh VPN client: daemon, command-line client and portal\n"
    "Tolvar joins this machine to a mesh of nodes that carry IP packets over\n"
    "WebRTC data channels, sealed end to end. This package holds the daemon,\n"
    "run as the system service tolvar-daemon, its command-line client\n"
    "tolvar-ctl, and tolvar-portal, which exports a LAN into the mesh.")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm
    ${packaging}/debian/conffiles)
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_GUI_PACKAGE_NAME tolvar-gui)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION net)
set(CPACK_COMPONENT_GUI_DESCRIPTION
    "mesh VPN client: desktop application\n"
    "Tolvar joins this machine to a mesh of nodes that carry IP packets over\n"
    "WebRTC data channels, sealed end to end. This package holds the desktop\n"
    "application (Tolvar in the menu), which signs in, picks a domain and\n"
    "connects through the tolvar-daemon service.")

include(CPack)
