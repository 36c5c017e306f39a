# Run by "cmake --install": desktops find the program for .quillary files
# through the MIME and desktop databases, so they are brought up to date in
# the prefix. A staged install (DESTDIR) leaves that to its package.
if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
endif()
find_program(QUILLARY_UPDATE_MIME update-mime-database)
find_program(QUILLARY_UPDATE_DESKTOP update-desktop-database)
if(QUILLARY_UPDATE_MIME)
    execute_process(COMMAND ${QUILLARY_UPDATE_MIME} "${CMAKE_INSTALL_PREFIX}/share/mime")
endif()
if(QUILLARY_UPDATE_DESKTOP)
    execute_process(COMMAND ${QUILLARY_UPDATE_DESKTOP} "${CMAKE_INSTALL_PREFIX}/share/applications")
endif()
