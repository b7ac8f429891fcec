# Man pages, install rules and the Debian package (scripts/package). Included from the top
# level after every program's folder, so that it sees all their targets.
option(QX_PACKAGE "Configure the Debian package (cpack); needs help2man for the man pages" OFF)

# Who and where, in one place: the maintainer field, the copyright holder, the AppStream id
# (the homepage's domain reversed) and the screenshot's address all derive from these.
set(QX_PACKAGE_NAME qxbooter)
set(QX_CLI_PACKAGE_NAME qxbooter-cli)
set(QX_HOMEPAGE "https://qxbooter.example.org")
set(QX_APPSTREAM_ID "org.example.qxbooter")
set(QX_MAINTAINER "QX Booter developers <dev@qxbooter.example.org>")
set(QX_COPYRIGHT_HOLDER "The QX Booter developers")
set(QX_COPYRIGHT_YEARS "2026")
# Where the packages install; the station's unit names its program there.
set(QX_PACKAGE_PREFIX /usr)
# The hicolor sizes packaging/make-icon.py draws.
set(QX_ICON_SIZES 16 32 48 64 128 256)

# Debian versions carry three parts; the programs say "3.0".
if(PROJECT_VERSION_PATCH STREQUAL "")
    set(QX_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.0")
else()
    set(QX_PACKAGE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
endif()

# The changelog and the AppStream releases are history, written by hand; a version without its
# entry in both would ship a package that contradicts itself.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog qxChangelogTop LIMIT_COUNT 1)
file(READ ${PROJECT_SOURCE_DIR}/packaging/qxbooter.metainfo.xml.in qxMetainfo)
if(NOT qxChangelogTop MATCHES "^${QX_PACKAGE_NAME} \\(${QX_PACKAGE_VERSION}\\) "
   OR NOT qxMetainfo MATCHES "<release version=\"${QX_PACKAGE_VERSION}\"")
    message(FATAL_ERROR "Version ${QX_PACKAGE_VERSION} needs its entry at the top of "
                        "packaging/changelog and among the releases in "
                        "packaging/qxbooter.metainfo.xml.in")
endif()

# Man pages from each program's --help, with the sections --help lacks from packaging/man/.
# They run the programs just built, so not when those cannot run here (cross builds) or would
# stop the build on the sanitizers' findings.
find_program(QX_HELP2MAN help2man)
find_program(QX_GZIP gzip)
set(qxManPages)
if(QX_HELP2MAN AND QX_GZIP AND NOT CMAKE_CROSSCOMPILING AND NOT QX_SANITIZE AND NOT QX_FUZZ)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/man)
    foreach(program qxbooter qxbooter-cli qxsim)
        if(NOT TARGET ${program})
            continue()
        endif()
        set(include ${PROJECT_SOURCE_DIR}/packaging/man/${program}.h2m)
        set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
        add_custom_command(OUTPUT ${page}.gz
            COMMAND ${QX_HELP2MAN} --no-info --section 1 --include ${include} --output ${page}
                    $<TARGET_FILE:${program}>
            COMMAND ${QX_GZIP} -9nf ${page}
            DEPENDS ${program} ${include}
            COMMENT "Man page ${program}(1)"
            VERBATIM)
        list(APPEND qxManPages ${page}.gz)
    endforeach()
    add_custom_target(man ALL DEPENDS ${qxManPages})
elseif(QX_PACKAGE)
    message(FATAL_ERROR "The package needs its man pages: install help2man and gzip "
                        "(scripts/package does), in a build without sanitizers")
endif()

include(${PROJECT_SOURCE_DIR}/packaging/install.cmake)

if(QX_PACKAGE)
    if(NOT TARGET qxbooter OR NOT TARGET qxbooter-cli OR NOT TARGET qxsim)
        message(FATAL_ERROR "The package holds qxbooter, qxbooter-cli and qxsim: build all three")
    endif()
    set(CPACK_GENERATOR DEB)
    set(CPACK_PACKAGE_NAME ${QX_PACKAGE_NAME})
    set(CPACK_PACKAGE_VERSION ${QX_PACKAGE_VERSION})
    set(CPACK_PACKAGE_VENDOR "QX Booter developers")
    set(CPACK_PACKAGE_CONTACT ${QX_MAINTAINER})
    # Two packages, one per install component: the command line and the simulator alone for a
    # bench PC without a display, and the desktop program on top of them.
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL cli gui)
    set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${QX_CLI_PACKAGE_NAME})
    set(CPACK_DEBIAN_GUI_PACKAGE_NAME ${QX_PACKAGE_NAME})
    set(CPACK_DEBIAN_PACKAGE_SOURCE ${QX_PACKAGE_NAME})
    # The desktop program's users get the command line and the simulator too.
    set(CPACK_COMPONENT_GUI_DEPENDS cli)
    set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
    # Each description's first line is its package's summary; the lines are short enough for
    # the description field. The paragraph on QX Booter is both packages'.
    string(CONCAT qxAbout
        "QX Booter updates the firmware of the QX measuring instrument over a serial\n"
        "line. It finds the instrument on the serial ports by itself and sends the\n"
        "flash and EEPROM images (Intel HEX) page by page to the instrument's boot\n"
        "loader, repeating a page whenever the instrument refuses it or stays silent.\n")
    string(CONCAT CPACK_DEBIAN_CLI_DESCRIPTION
        "firmware updater for the QX instrument - command line and simulator\n"
        "${qxAbout}"
        "\n"
        "This package holds the command line (qxbooter-cli), which also programs\n"
        "several instruments at once on a production line, and a simulated\n"
        "instrument on a pseudo-terminal (qxsim) with the sample firmware, to try\n"
        "it without hardware. It needs no display.")
    string(CONCAT CPACK_DEBIAN_GUI_DESCRIPTION
        "firmware updater for the QX instrument - desktop program\n"
        "${qxAbout}"
        "\n"
        "This package holds the desktop program (qxbooter), with its menu entry and\n"
        "the file type that opens QX.hex with it. It depends on qxbooter-cli, which\n"
        "holds the command line and the simulated instrument: to try the program\n"
        "without hardware, run qxsim &, then qxbooter --port /dev/pts/N with the\n"
        "terminal it prints.")
    set(CPACK_PACKAGING_INSTALL_PREFIX ${QX_PACKAGE_PREFIX})
    set(CPACK_STRIP_FILES ON)
    set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
        OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QX_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QX_HOMEPAGE})
    # Depends comes from the libraries each package's binaries link (dpkg-shlibdeps), never by
    # hand ...
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    # ... except Qt's platform plugins, which the desktop program loads at run time (no window
    # without one) and which Qt itself only recommends.
    set(CPACK_DEBIAN_GUI_PACKAGE_DEPENDS qt6-qpa-plugins)
    include(CPack)
endif()
