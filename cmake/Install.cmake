# Install rules (the Debian package is built from debian/). The files installed beside the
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

# The Ansible collection kestrel.stations, where ansible-core looks by default
# (/usr/share/ansible/collections for the package).
if(TARGET kestrelctl)
    install(DIRECTORY ${KESTREL_DIST}/ansible/ansible_collections/kestrel/stations/
            DESTINATION ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/kestrel/stations
            USE_SOURCE_PERMISSIONS
            PATTERN "__pycache__" EXCLUDE
            PATTERN "*.pyc" EXCLUDE
            PATTERN "*.tar.gz" EXCLUDE)
endif()

# The folder of the station locks (/run/kestrel/locks: root, group kestrel,
# 3770, with its guard, in /run/kestrel, root's alone), made at boot by systemd-tmpfiles and
# at install by the package (dh_installtmpfiles); programs make it only when run by root.
install(FILES ${KESTREL_DIST}/tmpfiles.d/kestrel.conf DESTINATION lib/tmpfiles.d)

# The package's systemd units: every unit in dist/systemd, with @BINDIR@ and
# @LIBEXECDIR@ standing for where this install puts the programs. The
# metrics timer stays disabled until an operator enables it (debian/rules
# says which units the package enables); root copies each run's metrics into
# node_exporter's textfile folder. Beside them: the alert rules for
# Prometheus with the runbook their alerts link to, and a Grafana dashboard.
set(KESTREL_SYSTEMD_UNIT_DIR "" CACHE PATH
    "Where systemd units are installed (empty: <prefix>/lib/systemd/system; Debian: /lib/systemd/system)")
if(KESTREL_SYSTEMD_UNIT_DIR)
    set(unit_dir "${KESTREL_SYSTEMD_UNIT_DIR}")
else()
    set(unit_dir "\${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
file(GLOB kestrel_units CONFIGURE_DEPENDS
     ${KESTREL_DIST}/systemd/*.service ${KESTREL_DIST}/systemd/*.socket
     ${KESTREL_DIST}/systemd/*.timer ${KESTREL_DIST}/systemd/*.path)
foreach(unit_file ${kestrel_units})
    get_filename_component(unit_name ${unit_file} NAME)
    install(CODE "
        file(READ \"${unit_file}\" unit)
        string(REPLACE \"@BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
        string(REPLACE \"@LIBEXECDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBEXECDIR}\" unit \"\${unit}\")
        set(dest \"\$ENV{DESTDIR}${unit_dir}/${unit_name}\")
        file(WRITE \"\${dest}\" \"\${unit}\")
        message(STATUS \"Installing: \${dest}\")
    ")
endforeach()
install(FILES ${KESTREL_DIST}/prometheus/kestrel-alerts.yml ${KESTREL_DIST}/prometheus/RUNBOOK.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/prometheus)
install(FILES ${KESTREL_DIST}/grafana/kestrel-dashboard.json
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/grafana)
install(PROGRAMS ${KESTREL_DIST}/history/announce-mail
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kestrel/history)

install(FILES ${KESTREL_DIST}/wireshark/kestrel.lua DESTINATION ${KESTREL_WIRESHARK_PLUGIN_DIR})
install(PROGRAMS ${KESTREL_DIST}/raw-frame-rights DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kestrel)
# `cmake --install` as root grants the right as the package does: the helper
# alone, for root and the group kestrel; earlier versions' programs lose it.
# Packaging (a DESTDIR, as debian/rules installs) and installs by other users
# leave it to the package's postinst or to root.
set(KESTREL_RIGHTS_SCRIPT "${CMAKE_INSTALL_LIBEXECDIR}/kestrel/raw-frame-rights")
install(CODE "
    set(rights \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KESTREL_RIGHTS_SCRIPT}\")
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(DEFINED ENV{DESTDIR})
    elseif(uid STREQUAL \"0\")
        execute_process(COMMAND sh \"\${rights}\" grant)
    else()
        message(STATUS \"Not root: as root, run \${rights} grant\")
    endif()
")
