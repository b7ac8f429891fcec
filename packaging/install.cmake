# What `cmake --install` and the packages place, in two components (one Debian package each):
#   cli  qxbooter-cli and qxsim, their man pages, the sample firmware, the station's service
#        (not enabled), the example station conf and udev rule, and shell completion for both
#        programs: nothing that needs a display, for a bench PC without one;
#   gui  the desktop program, its man page, desktop entry, icons, MIME type and AppStream
#        metadata.
# Included from package.cmake, which defines the names and makes the man pages.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(qxPackaging ${PROJECT_SOURCE_DIR}/packaging)
set(qxComponent_qxbooter gui)
set(qxComponent_qxbooter-cli cli)
set(qxComponent_qxsim cli)

foreach(program qxbooter qxbooter-cli qxsim)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT ${qxComponent_${program}})
    endif()
endforeach()

if(TARGET qxsim)
    # Something to try qxsim with: the sample firmware under its default names, and the source
    # it is built from.
    install(FILES ${PROJECT_SOURCE_DIR}/samples/QX.hex ${PROJECT_SOURCE_DIR}/samples/QX.eep
        ${PROJECT_SOURCE_DIR}/samples/qx.c
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QX_CLI_PACKAGE_NAME}/examples
        COMPONENT cli)
endif()

if(TARGET qxbooter-cli)
    # The form of every JSON line qxbooter-cli writes (--json, --report, --list-ports --json),
    # for the scripts that read them.
    install(FILES ${PROJECT_SOURCE_DIR}/doc/qxbooter-record.schema.json
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QX_CLI_PACKAGE_NAME} COMPONENT cli)
endif()
if(TARGET qxbooter-cli AND NOT WIN32)
    # The bench: a station as a service, its conf and a udev rule for the adapters as examples.
    # The unit names the program where this install puts it (the package's is /usr/bin).
    if(QX_PACKAGE)
        set(qxUnitBindir ${QX_PACKAGE_PREFIX}/${CMAKE_INSTALL_BINDIR})
    else()
        set(qxUnitBindir ${CMAKE_INSTALL_FULL_BINDIR})
    endif()
    set(qxUnit qxbooter-station@.service)
    file(READ ${qxPackaging}/systemd/${qxUnit} qxUnitText)
    string(REPLACE "/usr/bin/qxbooter-cli" "${qxUnitBindir}/qxbooter-cli" qxUnitText
        "${qxUnitText}")
    file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/systemd/${qxUnit} CONTENT "${qxUnitText}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
        ${qxPackaging}/systemd/${qxUnit})
    install(FILES ${PROJECT_BINARY_DIR}/systemd/${qxUnit} DESTINATION lib/systemd/system
        COMPONENT cli)
    install(FILES ${qxPackaging}/systemd/station.conf ${qxPackaging}/udev/70-qxbooter.rules
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QX_CLI_PACKAGE_NAME}/examples
        COMPONENT cli)
    # One file for both programs, under each name bash-completion loads on demand; zsh reads
    # its #compdef line. The desktop program's package depends on this one.
    foreach(program qxbooter-cli qxbooter)
        install(FILES ${qxPackaging}/completion/qxbooter.bash
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
            RENAME ${program} COMPONENT cli)
    endforeach()
    install(FILES ${qxPackaging}/completion/_qxbooter
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions COMPONENT cli)
endif()

if(TARGET qxbooter)
    install(FILES ${qxPackaging}/qxbooter.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT gui)
    # The type the desktop entry opens: Debian's MIME database has none for Intel HEX files.
    install(FILES ${qxPackaging}/qxbooter-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME qxbooter.xml COMPONENT gui)
    # The PNGs make-icon.py draws, one per size menus and software centres ask for; the 32 x 32
    # one is also the program's window icon.
    foreach(size IN LISTS QX_ICON_SIZES)
        set(icon ${qxPackaging}/icons/qxbooter-${size}.png)
        if(size EQUAL 32)
            set(icon ${qxPackaging}/qxbooter.png)
        endif()
        install(FILES ${icon} RENAME qxbooter.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT gui)
    endforeach()
    install(FILES ${qxPackaging}/qxbooter.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT gui)
    configure_file(${qxPackaging}/qxbooter.metainfo.xml.in
        ${PROJECT_BINARY_DIR}/${QX_APPSTREAM_ID}.metainfo.xml @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${QX_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT gui)
endif()

foreach(page IN LISTS qxManPages)
    get_filename_component(program ${page} NAME)
    string(REGEX REPLACE "\\.1\\.gz$" "" program ${program})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ${qxComponent_${program}})
endforeach()

# Debian wants both in every package; a package with no Debian revision keeps its changelog as
# changelog.gz.
if(QX_GZIP)
    set(qxDoc ${PROJECT_BINARY_DIR}/doc)
    # The licence's text from LICENSE, as a machine-readable copyright file holds it: indented
    # one space, with " ." for an empty line.
    file(READ ${PROJECT_SOURCE_DIR}/LICENSE QX_LICENSE_TEXT)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
    string(FIND "${QX_LICENSE_TEXT}" "Permission is hereby granted" qxAt)
    string(SUBSTRING "${QX_LICENSE_TEXT}" ${qxAt} -1 QX_LICENSE_TEXT)
    string(STRIP "${QX_LICENSE_TEXT}" QX_LICENSE_TEXT)
    string(REPLACE "\n\n" "\n.\n" QX_LICENSE_TEXT "${QX_LICENSE_TEXT}")
    string(REPLACE "\n" "\n " QX_LICENSE_TEXT " ${QX_LICENSE_TEXT}")
    configure_file(${qxPackaging}/copyright ${qxDoc}/copyright @ONLY)
    configure_file(${qxPackaging}/changelog ${qxDoc}/changelog @ONLY)
    add_custom_command(OUTPUT ${qxDoc}/changelog.gz
        COMMAND ${QX_GZIP} -9nc ${qxDoc}/changelog > ${qxDoc}/changelog.gz
        DEPENDS ${qxDoc}/changelog
        COMMENT "Compressing the changelog")
    add_custom_target(package-doc ALL DEPENDS ${qxDoc}/changelog.gz)
    install(FILES ${qxDoc}/copyright ${qxDoc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QX_CLI_PACKAGE_NAME} COMPONENT cli)
    if(TARGET qxbooter)
        install(FILES ${qxDoc}/copyright ${qxDoc}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QX_PACKAGE_NAME} COMPONENT gui)
    endif()
endif()
