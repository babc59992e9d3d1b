# cmake -DCHECK=<cmake/check_includes.cmake> -DWORK=<scratch folder> -P test_check_includes.cmake
#
# The include check on small trees: each case is a folder "low" of one
# source file, checked with "low" and "mid" allowed; the case says whether
# the check must refuse it. A refusal is a failed run (a warning that lets
# the build go on is no refusal), and an allowed folder covers only the
# paths that begin with it.
set(_cases
  "ok|#include \"low/a.h\"\n#include \"mid/b.h\"\n#include <string>\n#include \"a.h\"|pass"
  "upward|#include \"high/h.h\"|refuse"
  "allowed name further in|#include \"high/low/h.h\"|refuse"
  "allowed name further in, angle|#include <high/mid/h.h>|refuse"
  "angle upward|#include <high/h.h>|refuse"
  "climbing out|#include \"../high/h.h\"|refuse")
set(_failures "")
foreach(_case ${_cases})
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _text)
  list(GET _parts 2 _want)
  set(_root ${WORK}/tree)
  file(REMOVE_RECURSE ${_root})
  foreach(_h low/a.h mid/b.h high/h.h high/low/h.h high/mid/h.h)
    file(WRITE ${_root}/${_h} "#pragma once\n")
  endforeach()
  string(REPLACE "\\n" "\n" _text "${_text}")
  file(WRITE ${_root}/low/case.cpp "${_text}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_root} -DTARGET=low -DFOLDER=low -DALLOWED=low,mid -P ${CHECK}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_want STREQUAL "pass" AND NOT _rc EQUAL 0)
    string(APPEND _failures "\n  ${_name}: refused, should pass: ${_err}")
  elseif(_want STREQUAL "refuse" AND _rc EQUAL 0)
    string(APPEND _failures "\n  ${_name}: passed, should be refused")
  elseif(_want STREQUAL "refuse" AND NOT _err MATCHES "low/case.cpp")
    string(APPEND _failures "\n  ${_name}: refused without naming the file: ${_err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/tree)
if(_failures)
  message(FATAL_ERROR "The include check is wrong:${_failures}")
endif()
