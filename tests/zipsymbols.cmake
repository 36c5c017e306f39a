# Fails when the program holds a symbol of a zip class outside the program's own
# namespace: Qt's Gui library exports private classes named QZipReader and
# QZipWriter, and the program must not define or call a second class of either
# name. Run by CTest as tst_zipsymbols with PROGRAM set to the program.
execute_process(COMMAND nm -C ${PROGRAM} COMMAND grep -F QZip
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(errors)
    message(FATAL_ERROR "nm could not read ${PROGRAM}: ${errors}")
endif()
foreach(class QZipReader QZipWriter)
    if(NOT symbols MATCHES "Quillary::${class}::")
        message(FATAL_ERROR "${PROGRAM} shows no symbol of Quillary::${class}; the check reads nothing")
    endif()
endforeach()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
list(LENGTH lines count)
foreach(line ${lines})
    # A class of the namespace, and its own constructor or destructor after it.
    string(REGEX REPLACE "Quillary::QZip[A-Za-z0-9_]*(::~?QZip[A-Za-z0-9_]*)?" "" rest "${line}")
    if(rest MATCHES "QZip")
        message(FATAL_ERROR "a zip symbol outside the namespace Quillary: ${line}")
    endif()
endforeach()
message(STATUS "all ${count} zip symbols of ${PROGRAM} are in the namespace Quillary")
