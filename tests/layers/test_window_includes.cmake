# cmake -DCHECK=<cmake/check_includes.cmake> -DSOURCE_DIR=<repo> -DFOLDER=<window folder>
#       -DALLOWED=<folder>,... -DAPI=<header>|<header>... -DWORK=<scratch folder> -P test_window_includes.cmake
#
# A window library includes the application layer's public headers (API, in
# one folder) and no other of its headers: with the window library's own
# allowed list, the include check passes a window source that includes one
# of API and refuses one that includes any other header of that folder. The
# check runs on a copy of the application layer's headers and one probe
# source in the window's folder.
cmake_minimum_required(VERSION 3.20)
string(REPLACE "|" ";" _api "${API}")
list(GET _api 0 _first)
get_filename_component(_layer ${_first} DIRECTORY)
file(GLOB _headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${_layer}/*.h)
set(_root ${WORK}/tree)
set(_failures "")
foreach(_h ${_headers})
  file(REMOVE_RECURSE ${_root})
  foreach(_c ${_headers})
    file(WRITE ${_root}/${_c} "#pragma once\n")
  endforeach()
  file(WRITE ${_root}/${FOLDER}/probe.cpp "#include \"${_h}\"\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_root} -DTARGET=window -DFOLDER=${FOLDER} -DALLOWED=${ALLOWED}
            -DSKIP=${_layer}
            -P ${CHECK}
    RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  if(_h IN_LIST _api AND NOT _rc EQUAL 0)
    string(APPEND _failures "\n  ${_h}: refused: ${_err}")
  elseif(NOT _h IN_LIST _api AND _rc EQUAL 0)
    string(APPEND _failures "\n  ${_h}: passed, should be refused")
  endif()
endforeach()
file(REMOVE_RECURSE ${_root})
foreach(_a ${_api})
  if(NOT _a IN_LIST _headers)
    string(APPEND _failures "\n  ${_a} is not among the headers of ${_layer}")
  endif()
endforeach()
if(_failures)
  message(FATAL_ERROR "${FOLDER} may include of ${_layer} only ${_api}:${_failures}")
endif()
