# cmake -DCXX=<compiler> -DROOT=<source folder> -DHEADERS=<header>|<header>...
#       -DNAMES=<name>|<name>... -DWORK=<scratch folder> -P test_model_headers.cmake
#
# A model's header knows no window: each of HEADERS compiles with the
# standard library and the source folder alone, and declares none of NAMES
# (rb::Listbox, rb::Window, the navigation...): the probe then declares
# each as a namespace, which a class of that name forbids.
string(REPLACE "|" ";" _headers "${HEADERS}")
string(REPLACE "|" ";" _names "${NAMES}")
file(MAKE_DIRECTORY ${WORK})
set(_failures "")
foreach(_h ${_headers})
  set(_text "#include \"${_h}\"\n")
  foreach(_n ${_names})
    string(REGEX MATCH "^(.*)::([^:]+)$" _q "${_n}")
    if(_q)
      string(APPEND _text "namespace ${CMAKE_MATCH_1} { namespace ${CMAKE_MATCH_2} {} }\n")
    else()
      string(APPEND _text "namespace ${_n} {}\n")
    endif()
  endforeach()
  file(WRITE ${WORK}/probe.cpp "${_text}")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${ROOT} ${WORK}/probe.cpp
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  if(NOT _rc EQUAL 0)
    string(APPEND _failures "\n  ${_h}: ${_err}")
  endif()
endforeach()
file(REMOVE ${WORK}/probe.cpp)
if(_failures)
  message(FATAL_ERROR "A model's header names a window or a control:${_failures}")
endif()
