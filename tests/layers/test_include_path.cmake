# cmake -DCXX=<compiler> -DINCLUDES=<dir>|<dir>... -DSEES=<header>
#       -DHIDDEN=<header>|<header>... -DWORK=<scratch folder> -P test_include_path.cmake
#
# What a library's include path shows: a file that includes SEES compiles
# with it, and one that includes any of HIDDEN (in quotes or in angle
# brackets) stops at that very header: not found.
string(REPLACE "|" ";" _dirs "${INCLUDES}")
string(REPLACE "|" ";" _hidden "${HIDDEN}")
set(_flags -std=c++20 -fPIC -fsyntax-only)
foreach(_d ${_dirs})
  list(APPEND _flags "-I${_d}")
endforeach()
file(MAKE_DIRECTORY ${WORK})
set(_failures "")

function(probe text out_rc out_err)
  file(WRITE ${WORK}/probe.cpp "${text}\n")
  execute_process(COMMAND ${CXX} ${_flags} ${WORK}/probe.cpp RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  set(${out_rc} ${_rc} PARENT_SCOPE)
  set(${out_err} "${_err}" PARENT_SCOPE)
endfunction()

probe("#include <${SEES}>" _rc _err)
if(NOT _rc EQUAL 0)
  string(APPEND _failures "\n  <${SEES}> does not compile: ${_err}")
endif()
foreach(_h ${_hidden})
  foreach(_form "<${_h}>" "\"${_h}\"")
    probe("#include ${_form}" _rc _err)
    if(_rc EQUAL 0)
      string(APPEND _failures "\n  #include ${_form} compiles")
    elseif(NOT _err MATCHES "${_h}: No such file")
      string(APPEND _failures "\n  #include ${_form} fails otherwise than as not found: ${_err}")
    endif()
  endforeach()
endforeach()
file(REMOVE ${WORK}/probe.cpp)
if(_failures)
  message(FATAL_ERROR "The include path is wrong:${_failures}")
endif()
