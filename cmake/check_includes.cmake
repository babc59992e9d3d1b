# cmake -DSOURCE_DIR=<src> -DTARGET=<library> -DFOLDER=<folder>
#       -DALLOWED=<folder>,<folder>,... -P check_includes.cmake
#
# Fails when a source or header of FOLDER includes a file of the source tree
# that lies outside the ALLOWED folders (or single files): a library includes its own headers
# and those of the libraries it names, nothing above them. An include is
# looked up as the compiler does: beside the including file first, then from
# the source root. Includes found in neither place (the system's, Qt's,
# generated files) are not the layers' business.
string(REPLACE "," ";" _allowed "${ALLOWED}")
file(GLOB _files ${SOURCE_DIR}/${FOLDER}/*.cpp ${SOURCE_DIR}/${FOLDER}/*.h)
set(_bad "")
foreach(_f ${_files})
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(_dir ${_f} DIRECTORY)
  foreach(_line ${_lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" _inc "${_line}")
    if(EXISTS ${_dir}/${_inc})
      get_filename_component(_p ${_dir}/${_inc} ABSOLUTE)
    elseif(EXISTS ${SOURCE_DIR}/${_inc})
      get_filename_component(_p ${SOURCE_DIR}/${_inc} ABSOLUTE)
    else()
      continue()
    endif()
    file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_p})
    set(_ok FALSE)
    foreach(_a ${_allowed})
      string(FIND "${_rel}" "${_a}/" _at)
      if(_at EQUAL 0 OR _rel STREQUAL _a)
        set(_ok TRUE)
        break()
      endif()
    endforeach()
    if(NOT _ok)
      file(RELATIVE_PATH _from ${SOURCE_DIR} ${_f})
      string(APPEND _bad "\n  ${_from}: #include \"${_inc}\"")
    endif()
  endforeach()
endforeach()
if(_bad)
  string(REPLACE ";" ", " _list "${_allowed}")
  message(FATAL_ERROR "${TARGET} may include only what lies in ${_list}; it includes a layer above it or beside it:${_bad}")
endif()
