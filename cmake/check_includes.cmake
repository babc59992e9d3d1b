# cmake -DSOURCE_DIR=<src> -DTARGET=<library> -DFOLDER=<folder>
#       -DALLOWED=<folder>,<folder>,... [-DSKIP=<folder>,<folder>,...] -P check_includes.cmake
#
# Fails when a source or header of FOLDER, or of any folder under it,
# includes a file of the source tree that lies outside the ALLOWED folders
# (or single files): a library includes its own headers and those of the
# libraries it names, nothing above them. SKIP names the folders under
# FOLDER that are libraries of their own (checked by their own rule, and
# reached from FOLDER only through what ALLOWED names of them). An
# allowed folder covers the paths that begin with it, never one that merely
# holds its name further in; and a folder named "private" is its owner's
# alone: <owner>/private/... may be included only from within <owner>,
# whatever else is allowed. Quoted and angle-bracket includes are read
# alike; an include is looked up as the compiler does: a quoted one beside
# the including file first, then from the source root. Includes found in
# neither place (the system's, Qt's, generated files) are not the layers'
# business. (The include path of a library holds only what it names, so such
# an include does not compile either; this check names the file and catches
# a path that climbs out with "../" or in beside the file.)
string(REPLACE "," ";" _allowed "${ALLOWED}")
string(REPLACE "," ";" _skip "${SKIP}")
file(GLOB_RECURSE _found ${SOURCE_DIR}/${FOLDER}/*.cpp ${SOURCE_DIR}/${FOLDER}/*.h)
set(_files "")
foreach(_f ${_found})
  file(RELATIVE_PATH _r ${SOURCE_DIR} ${_f})
  set(_mine TRUE)
  foreach(_s ${_skip})
    string(FIND "${_r}" "${_s}/" _at)
    if(_at EQUAL 0)
      set(_mine FALSE)
      break()
    endif()
  endforeach()
  if(_mine)
    list(APPEND _files ${_f})
  endif()
endforeach()
set(_bad "")
foreach(_f ${_files})
  file(STRINGS ${_f} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  get_filename_component(_dir ${_f} DIRECTORY)
  file(RELATIVE_PATH _from ${SOURCE_DIR} ${_f})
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
    # A library of its own under FOLDER is reached only through what it
    # offers (named in ALLOWED), never through FOLDER's own allowance.
    set(_within "")
    foreach(_s ${_skip})
      string(FIND "${_rel}" "${_s}/" _at)
      if(_at EQUAL 0)
        set(_within "${_s}")
      endif()
    endforeach()
    set(_ok FALSE)
    foreach(_a ${_allowed})
      string(FIND "${_rel}" "${_a}/" _at)
      if(_at EQUAL 0 OR _rel STREQUAL _a)
        if(_within)
          string(FIND "${_a}/" "${_within}/" _inner)
          if(NOT _inner EQUAL 0)
            continue()
          endif()
        endif()
        set(_ok TRUE)
        break()
      endif()
    endforeach()
    # A private folder is its owner's alone (the innermost on the path
    # rules: what lies within its owner lies within every outer one's).
    if(_ok AND _rel MATCHES "^(.*)/private/")
      set(_owner "${CMAKE_MATCH_1}")
      string(FIND "${_from}" "${_owner}/" _at)
      if(NOT _at EQUAL 0)
        set(_ok FALSE)
      endif()
    endif()
    if(NOT _ok)
      string(APPEND _bad "\n  ${_from}: #include \"${_inc}\"")
    endif()
  endforeach()
endforeach()
if(_bad)
  string(REPLACE ";" ", " _list "${_allowed}")
  message(FATAL_ERROR "${TARGET} may include only what lies in ${_list} (another folder's private/ never); it includes a layer above it or beside it, or another's private part:${_bad}")
endif()
