# Install rules and the Debian package. The files installed beside the
# programs (desktop entry, icon, AppStream metainfo, man pages, Wireshark
# dissector, the raw-frame rights helper) live in dist/.
include(GNUInstallDirs)

set(KESTREL_APP_ID io.kestrel.Kestrel)
set(KESTREL_DIST ${PROJECT_SOURCE_DIR}/dist)

# Wireshark looks for Lua plugins in its global plugin folder, which on
# Debian is under the multiarch library folder.
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(KESTREL_WIRESHARK_PLUGIN_DEFAULT lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins)
else()
    set(KESTREL_WIRESHARK_PLUGIN_DEFAULT ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
endif()
set(KESTREL_WIRESHARK_PLUGIN_DIR ${KESTREL_WIRESHARK_PLUGIN_DEFAULT}
    CACHE STRING "Wireshark's Lua plugin folder, relative to the install prefix")

foreach(program kestrel kestrelctl kestrel-sim)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()
# The raw-frame helper, found by the programs at ../libexec/kestrel from their
# own folder. Its group, mode and capability come from raw-frame-rights
# (run below at `cmake --install`, by the postinst in the package).
install(TARGETS kestrel-rawframes RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrel)
# The configuration history's recorder, started by kestrel-history.socket.
install(TARGETS kestrel-history-recorder RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrel)

install(FILES ${KESTREL_DIST}/${KESTREL_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${KESTREL_DIST}/${KESTREL_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${KESTREL_DIST}/icons/${KESTREL_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# PNG sizes of the icon, drawn from the SVG at build time.
find_program(KESTREL_RSVG_CONVERT rsvg-convert)
if(KESTREL_RSVG_CONVERT)
    set(icon_pngs)
    foreach(size 16 24 32 48 64 128 256)
        set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${KESTREL_APP_ID}.png)
        add_custom_command(OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
            COMMAND ${KESTREL_RSVG_CONVERT} -w ${size} -h ${size}
                    ${KESTREL_DIST}/icons/${KESTREL_APP_ID}.svg -o ${png}
            DEPENDS ${KESTREL_DIST}/icons/${KESTREL_APP_ID}.svg
            COMMENT "Drawing the ${size}x${size} icon")
        list(APPEND icon_pngs ${png})
        install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    add_custom_target(kestrel_icons ALL DEPENDS ${icon_pngs})
else()
    message(WARNING "rsvg-convert not found (Debian: librsvg2-bin): only the SVG icon is installed")
endif()

# Man pages, compressed as Debian installs them.
set(man_pages)
foreach(page kestrel kestrelctl kestrel-sim)
    if(TARGET ${page} AND EXISTS ${KESTREL_DIST}/man/${page}.1)
        set(gz ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.1.gz)
        add_custom_command(OUTPUT ${gz}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
            COMMAND gzip -9n -c ${KESTREL_DIST}/man/${page}.1 > ${gz}
            DEPENDS ${KESTREL_DIST}/man/${page}.1
            COMMENT "Compressing the ${page} man page")
        list(APPEND man_pages ${gz})
        install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
endforeach()
add_custom_target(kestrel_man_pages ALL DEPENDS ${man_pages})

if(TARGET kestrelctl)
    install(FILES ${KESTREL_DIST}/bash-completion/kestrelctl
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# The copyright file and the changelog, where Debian policy puts them (named
# after the package, not after the project).
set(KESTREL_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kestrel)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND gzip -9n -c ${KESTREL_DIST}/debian/changelog > ${changelog_gz}
    DEPENDS ${KESTREL_DIST}/debian/changelog
    COMMENT "Compressing the Debian changelog")
add_custom_target(kestrel_changelog ALL DEPENDS ${changelog_gz})
install(FILES ${KESTREL_DIST}/debian/copyright ${changelog_gz} DESTINATION ${KESTREL_DOC_DIR})
install(FILES ${KESTREL_DIST}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestrel)
# The Ansible collection kestrel.stations, where ansible-core looks by default
# (/usr/share/ansible/collections for the package).
if(TARGET kestrelctl)
    install(DIRECTORY ${KESTREL_DIST}/ansible/ansible_collections/kestrel/stations/
            DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/kestrel/stations
            PATTERN "__pycache__" EXCLUDE
            PATTERN "*.pyc" EXCLUDE
            PATTERN "*.tar.gz" EXCLUDE)
endif()

# The folder of the station locks (/run/kestrel/locks: root, group kestrel,
# 3770, with its guard, in /run/kestrel, root's alone), made at boot and on
# install by systemd-tmpfiles; programs make it only when run by root.
install(FILES ${KESTREL_DIST}/tmpfiles.d/kestrel.conf DESTINATION lib/tmpfiles.d)

# The station metrics: a timer and its service (disabled until an operator
# enables the timer; the service names kestrelctl where this install puts
# it; root copies each run's metrics into node_exporter's textfile folder),
# the alert rules for Prometheus with the runbook their alerts link to, and a
# Grafana dashboard.
install(CODE "
    file(READ \"${KESTREL_DIST}/systemd/kestrel-metrics.service\" unit)
    string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kestrel-metrics.service\" \"\${unit}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kestrel-metrics.service\")
")
install(FILES ${KESTREL_DIST}/systemd/kestrel-metrics.timer DESTINATION lib/systemd/system)
# The history's recorder: a socket (enabled by the package) and the service
# that systemd starts for each connection, naming the recorder where this
# install puts it.
install(CODE "
    file(READ \"${KESTREL_DIST}/systemd/kestrel-history@.service\" unit)
    string(REPLACE \"@LIBEXECDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}\" unit \"\${unit}\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kestrel-history@.service\" \"\${unit}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kestrel-history@.service\")
")
install(FILES ${KESTREL_DIST}/systemd/kestrel-history.socket DESTINATION lib/systemd/system)
install(FILES ${KESTREL_DIST}/prometheus/kestrel-alerts.yml ${KESTREL_DIST}/prometheus/RUNBOOK.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/prometheus)
install(FILES ${KESTREL_DIST}/grafana/kestrel-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/grafana)

install(FILES ${KESTREL_DIST}/wireshark/kestrel.lua DESTINATION ${KESTREL_WIRESHARK_PLUGIN_DIR})
install(PROGRAMS ${KESTREL_DIST}/raw-frame-rights DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrel)
# `cmake --install` as root grants the right as the package does: the helper
# alone, for root and the group kestrel; earlier versions' programs lose it.
# Packaging (a DESTDIR or CPack's staging tree) and installs by other users
# leave it to the package's postinst or to root.
set(KESTREL_RIGHTS_SCRIPT "${CMAKE_INSTALL_LIBEXECDIR}/kestrel/raw-frame-rights")
install(CODE "
    set(rights \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KESTREL_RIGHTS_SCRIPT}\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(DEFINED ENV{DESTDIR} OR rights MATCHES \"/_CPack_Packages/\")
    elseif(uid STREQUAL \"0\")
        execute_process(COMMAND sh \"\${rights}\" grant)
    else()
        message(STATUS \"Not root: as root, run \${rights} grant\")
    endif()
")

# The Debian package: `cpack -G DEB` in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrel)
set(CPACK_PACKAGE_VENDOR "Kestrel developers")
# Packagers who build for their own users put their own address here.
set(KESTREL_MAINTAINER "Kestrel developers <maintainers@kestrel.io>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")
set(CPACK_PACKAGE_CONTACT "${KESTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "find and configure small 2.4 GHz wireless LAN stations")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrel finds small 2.4 GHz wireless LAN stations on every Ethernet adapter\n\
and one serial port and configures them: network type, ESSID, channel,\n\
firmware upgrade, MAC access list, password. Raw Ethernet frames go through\n\
a small helper, the only file given the cap_net_raw capability, which root\n\
and the members of the system group kestrel may run: add a user with\n\
`adduser USER kestrel` (then log in again) to let them reach Ethernet\n\
stations. Removing the package takes the capability away; purging it\n\
removes the group when the package created it.\n\
It also ships kestrel-sim, a station simulator, and a Wireshark dissector.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The Debian revision; the version with it heads dist/debian/changelog.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcap2-bin, adduser, libgit2-1.5")
# Qt's Wayland plugin: without it the window still opens on a Wayland desktop,
# through its X server (Xwayland), so it is recommended rather than required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark, prometheus-node-exporter")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTREL_DIST}/debian/preinst ${KESTREL_DIST}/debian/postinst
    ${KESTREL_DIST}/debian/prerm ${KESTREL_DIST}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
