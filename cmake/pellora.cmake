# pellora_subsystem(<target> <folder>): a static library of every .cpp in the
# folder (main.cpp excepted), built against the framework layer.
function(pellora_subsystem target folder)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${_srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC rbframework)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
endfunction()

# pellora_test(<name> <folder>): one GoogleTest program from every .cpp in
# tests/<folder>, linked with the whole program and the test harness.
function(pellora_test name folder)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE pellora_all pellora_testsupport)
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  add_dependencies(${name} fileinfo pellora_resources)
  if(PELLORA_TEST_LAUNCHER)
    # Sanitizer builds: the runtime options and suppressions, for the
    # listing of the tests as well.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PELLORA_TEST_LAUNCHER})
  endif()
  math(EXPR _timeout "300 * ${PELLORA_TEST_TIME_FACTOR}")
  math(EXPR _discovery "60 * ${PELLORA_TEST_TIME_FACTOR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT ${_discovery}
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT ${_timeout})
endfunction()
