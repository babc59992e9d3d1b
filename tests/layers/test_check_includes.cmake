# cmake -DCHECK=<cmake/check_includes.cmake> -DWORK=<scratch folder> -P test_check_includes.cmake
#
# The include check on small trees: each case is one source file written
# into the folder "low" (or a folder under it), checked with "low" and "mid"
# allowed and "low/lib" a library of its own; the case says whether the
# check must refuse it. A refusal is a failed run (a warning that lets the
# build go on is no refusal) that names the file, an allowed folder covers
# only the paths that begin with it, the folders under "low" are read as
# "low" is, and "mid/private" is mid's alone: "low" may not reach it, by
# any path, though "mid" is allowed. Of "top" only its one header
# "top/api.h" is allowed (a layer that offers one header to those above
# it): any other header of "top" is refused, by any path; and "low/lib",
# a library of its own, is not reached through "low"'s allowance.
set(_cases
  "ok|low/case.cpp|#include \"low/a.h\"\n#include \"mid/b.h\"\n#include <string>\n#include \"a.h\"|pass"
  "upward|low/case.cpp|#include \"high/h.h\"|refuse"
  "allowed name further in|low/case.cpp|#include \"high/low/h.h\"|refuse"
  "allowed name further in, angle|low/case.cpp|#include <high/mid/h.h>|refuse"
  "angle upward|low/case.cpp|#include <high/h.h>|refuse"
  "climbing out|low/case.cpp|#include \"../high/h.h\"|refuse"
  "a subfolder upward|low/deep/er/case.h|#include \"high/h.h\"|refuse"
  "a subfolder climbing out|low/deep/case.cpp|#include \"../../high/h.h\"|refuse"
  "a subfolder within|low/deep/case.cpp|#include \"../a.h\"\n#include \"mid/b.h\"|pass"
  "another's private part by a relative path|low/case.cpp|#include \"../mid/private/p.h\"|refuse"
  "another's private part from the root|low/case.cpp|#include \"mid/private/p.h\"|refuse"
  "another's private part, angle|low/case.cpp|#include <mid/private/p.h>|refuse"
  "another's private part from a subfolder|low/deep/case.cpp|#include \"../../mid/private/p.h\"|refuse"
  "its own private part|low/case.cpp|#include \"private/own.h\"\n#include \"low/private/own.h\"|pass"
  "its own private part, from within|low/private/case.h|#include \"own.h\"\n#include \"../a.h\"|pass"
  "a library of its own under it is not read|low/lib/case.cpp|#include \"high/h.h\"|pass"
  "a library of its own under it is not reached through its folder|low/case.cpp|#include \"low/lib/l.h\"|refuse"
  "nor beside the file|low/case.cpp|#include \"lib/l.h\"|refuse"
  "a layer's one header|low/case.cpp|#include \"top/api.h\"\n#include <top/api.h>|pass"
  "a layer's other header|low/case.cpp|#include \"top/api.h\"\n#include \"top/inner.h\"|refuse"
  "a layer's other header, angle|low/case.cpp|#include <top/inner.h>|refuse"
  "a layer's other header by a relative path|low/deep/case.cpp|#include \"../../top/inner.h\"|refuse"
  "a layer's other header beside its one header's name|low/case.cpp|#include \"top/api.h.d/h.h\"|refuse")
set(_failures "")
foreach(_case ${_cases})
  string(REPLACE "|" ";" _parts "${_case}")
  list(GET _parts 0 _name)
  list(GET _parts 1 _file)
  list(GET _parts 2 _text)
  list(GET _parts 3 _want)
  set(_root ${WORK}/tree)
  file(REMOVE_RECURSE ${_root})
  foreach(_h low/a.h low/private/own.h mid/b.h mid/private/p.h high/h.h high/low/h.h high/mid/h.h low/lib/l.h top/api.h
             top/inner.h top/api.h.d/h.h)
    file(WRITE ${_root}/${_h} "#pragma once\n")
  endforeach()
  string(REPLACE "\\n" "\n" _text "${_text}")
  file(WRITE ${_root}/${_file} "${_text}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${_root} -DTARGET=low -DFOLDER=low -DALLOWED=low,mid,top/api.h -DSKIP=low/lib -P ${CHECK}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  if(_want STREQUAL "pass" AND NOT _rc EQUAL 0)
    string(APPEND _failures "\n  ${_name}: refused, should pass: ${_err}")
  elseif(_want STREQUAL "refuse" AND _rc EQUAL 0)
    string(APPEND _failures "\n  ${_name}: passed, should be refused")
  elseif(_want STREQUAL "refuse" AND NOT _err MATCHES "${_file}")
    string(APPEND _failures "\n  ${_name}: refused without naming the file: ${_err}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/tree)
if(_failures)
  message(FATAL_ERROR "The include check is wrong:${_failures}")
endif()
