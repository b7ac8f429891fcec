# Windows resources for the programs: icon, version information and manifest, compiled by the
# resource compiler (windres with mingw-w64). Elsewhere qx_windows_resources does nothing.
if(NOT WIN32)
    function(qx_windows_resources)
    endfunction()
    return()
endif()
enable_language(RC)

# The company and the copyright as the metainfo and the licence state them: one place each.
file(READ ${PROJECT_SOURCE_DIR}/packaging/qxbooter.metainfo.xml.in qxMetainfo)
string(REGEX MATCH "<developer_name>([^<]*)</developer_name>" qxMatch "${qxMetainfo}")
set(QX_RC_COMPANY ${CMAKE_MATCH_1})
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE QX_RC_COPYRIGHT REGEX "^Copyright" LIMIT_COUNT 1)
string(REPLACE "(c)" "(C)" QX_RC_COPYRIGHT "${QX_RC_COPYRIGHT}")
unset(qxMetainfo)
unset(qxMatch)

# qx_windows_resources(TARGET DESCRIPTION): the resources of TARGET's .exe, and a PE header that
# asks for the least Windows the manifest and Qt 6 need (10.0; the linker's default says 5.2).
function(qx_windows_resources target description)
    set(QX_RC_NAME ${target})
    set(QX_RC_FILE ${target}.exe)
    set(QX_RC_DESCRIPTION ${description})
    set(QX_RC_ICON ${PROJECT_SOURCE_DIR}/packaging/windows/qxbooter.ico)
    set(parts ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} 0 0)
    if(PROJECT_VERSION_PATCH)
        list(REMOVE_AT parts 2)
        list(INSERT parts 2 ${PROJECT_VERSION_PATCH})
    endif()
    list(JOIN parts "," QX_RC_VERSION_COMMAS)
    list(JOIN parts "." QX_RC_VERSION_DOTS)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
    set(QX_RC_MANIFEST_FILE ${dir}/${target}.manifest)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/qxbooter.manifest
        ${QX_RC_MANIFEST_FILE} @ONLY)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/program.rc.in ${dir}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${dir}/${target}.rc)
    if(MSVC)
        # MSVC's linker writes a manifest of its own and merges the ones it is given.
        target_sources(${target} PRIVATE ${QX_RC_MANIFEST_FILE})
    else()
        set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY COMPILE_DEFINITIONS QX_RC_MANIFEST)
        set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS
            ${QX_RC_ICON} ${QX_RC_MANIFEST_FILE})
        target_link_options(${target} PRIVATE
            -Wl,--major-subsystem-version,10,--minor-subsystem-version,0
            -Wl,--major-os-version,10,--minor-os-version,0)
    endif()
endfunction()
