# cmake -DSOURCE_DIR=<src> -DTARGET=<library> -DFOLDER=<folder>
#       -DALLOWED=<folder>,<folder>,... -P check_includes.cmake
#
# Fails when a source or header of FOLDER includes a file of the source tree
# that lies outside the ALLOWED folders (or single files): a library includes
# its own headers and those of the libraries it names, nothing above them. An
# allowed folder covers the paths that begin with it, never one that merely
# holds its name further in. Quoted and angle-bracket includes are read
# alike; an include is looked up as the compiler does: a quoted one beside
# the including file first, then from the source root. Includes found in
# neither place (the system's, Qt's, generated files) are not the layers'
# business. (The include path of a library holds only what it names, so such
# an include does not compile either; this check names the file and catches
# a path that climbs out with "../".)
string(REPLACE "," ";" _allowed "${ALLOWED}")
file(GLOB _files ${SOURCE_DIR}/${FOLDER}/*.cpp ${SOURCE_DIR}/${FOLDER}/*.h)
set(_bad "")
foreach(_f ${_files})
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(_dir ${_f} DIRECTORY)
  foreach(_line ${_lines})
    if(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"")
      set(_inc "${CMAKE_MATCH_1}")
      set(_quoted TRUE)
    elseif(_line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>")
      set(_inc "${CMAKE_MATCH_1}")
      set(_quoted FALSE)
    else()
      continue()
    endif()
    if(_quoted AND EXISTS ${_dir}/${_inc})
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
