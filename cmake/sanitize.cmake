# Sanitizer builds, each in a build folder of its own:
#   -DPELLORA_SANITIZE=address   AddressSanitizer (with LeakSanitizer) and
#                                UndefinedBehaviorSanitizer; any finding ends
#                                the program with an error.
#   -DPELLORA_SANITIZE=thread    ThreadSanitizer.
# The options apply to every target, the plug-in too. The cooperative
# threads tell the sanitizers about their stack switches
# (rbframework/thread.cpp). Tests run through tests/sanitizers/run.sh, which
# sets the runtime options and the suppressions of findings inside Qt and
# the system libraries, which are not instrumented.
set(PELLORA_SANITIZE "" CACHE STRING "Build with sanitizers: address (with undefined) or thread")
set_property(CACHE PELLORA_SANITIZE PROPERTY STRINGS "" address thread)

set(PELLORA_TEST_LAUNCHER "")
# How many times longer a test may take than in the normal build.
set(PELLORA_TEST_TIME_FACTOR 1)
if(PELLORA_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined)
  add_compile_options(${_san} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(${_san})
elseif(PELLORA_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread)
  add_compile_options(${_san} -fno-omit-frame-pointer)
  add_link_options(${_san})
elseif(PELLORA_SANITIZE)
  message(FATAL_ERROR "PELLORA_SANITIZE is address, thread or empty, not '${PELLORA_SANITIZE}'")
endif()
if(PELLORA_SANITIZE)
  set(PELLORA_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/sanitizers/run.sh)
  set(PELLORA_TEST_TIME_FACTOR 4)
endif()
