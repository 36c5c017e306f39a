# Libraries and tests list their files by name. quillary_check_listed(<folder>
# <patterns> <listed files...>) stops CMake with the names of the files below
# <folder> that match one of <patterns> (relative globs, ";"-separated) and are
# in no list, so a file added beside the others is not silently left out of the
# build. The check is re-run when files come or go.

function(quillary_check_listed folder patterns)
    set(globs "")
    foreach(pattern ${patterns})
        list(APPEND globs ${folder}/${pattern})
    endforeach()
    file(GLOB present CONFIGURE_DEPENDS RELATIVE ${folder} ${globs})
    set(missing "")
    foreach(file ${present})
        if(NOT file IN_LIST ARGN)
            list(APPEND missing ${file})
        endif()
    endforeach()
    if(missing)
        string(REPLACE ";" ", " missing "${missing}")
        message(FATAL_ERROR "${folder}: add ${missing} to a list in ${CMAKE_CURRENT_LIST_FILE}")
    endif()
endfunction()
