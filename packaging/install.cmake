# What `cmake --install` and the package place: the programs, the desktop entry, the icons,
# the AppStream metadata, the man pages and the package's documentation (included from
# package.cmake, which defines the names and makes the man pages).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(qxPackaging ${PROJECT_SOURCE_DIR}/packaging)

foreach(program qxbooter qxbooter-cli qxsim)
    if(TARGET ${program})
        install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endforeach()

if(TARGET qxbooter)
    install(FILES ${qxPackaging}/qxbooter.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    # The type the desktop entry opens: Debian's MIME database has none for Intel HEX files.
    install(FILES ${qxPackaging}/qxbooter-mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
        RENAME qxbooter.xml)
    install(FILES ${qxPackaging}/qxbooter.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
    install(FILES ${qxPackaging}/qxbooter.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    configure_file(${qxPackaging}/qxbooter.metainfo.xml.in
        ${PROJECT_BINARY_DIR}/${QX_APPSTREAM_ID}.metainfo.xml @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${QX_APPSTREAM_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

if(qxManPages)
    install(FILES ${qxManPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Debian wants both in every package; a package with no Debian revision keeps its changelog as
# changelog.gz.
if(QX_GZIP)
    set(qxDoc ${PROJECT_BINARY_DIR}/doc)
    configure_file(${qxPackaging}/copyright ${qxDoc}/copyright @ONLY)
    configure_file(${qxPackaging}/changelog ${qxDoc}/changelog @ONLY)
    add_custom_command(OUTPUT ${qxDoc}/changelog.gz
        COMMAND ${QX_GZIP} -9nc ${qxDoc}/changelog > ${qxDoc}/changelog.gz
        DEPENDS ${qxDoc}/changelog
        COMMENT "Compressing the changelog")
    add_custom_target(package-doc ALL DEPENDS ${qxDoc}/changelog.gz)
    install(FILES ${qxDoc}/copyright ${qxDoc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QX_PACKAGE_NAME})
endif()
