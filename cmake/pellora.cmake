# The layers. Each library names the libraries it uses, and those only: a
# library links with what it names, and its sources include headers of its
# own folder and of the folders of what it names, nothing else. So an arrow
# that runs upward neither compiles nor links: a library's include path holds
# only its own headers and those of what it names (pellora_export_headers),
# so any other header of the tree is "file not found", and the include check
# below refuses a path that reaches one all the same ("../"); the layer
# checks in tests/ link each library whole against what it names.

# pellora_export_headers(<target> <folder>...): <target> and whoever links it
# see the headers of <folder> (each as "<folder>/<name>.h") and nothing else
# of the source tree: a folder of links under the build tree is their
# include directory.
function(pellora_export_headers target)
  set(_dir ${CMAKE_BINARY_DIR}/exports/${target})
  file(REMOVE_RECURSE ${_dir})
  foreach(_folder ${ARGN})
    file(GLOB _hdrs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${_folder}/*.h)
    file(MAKE_DIRECTORY ${_dir}/${_folder})
    foreach(_h ${_hdrs})
      get_filename_component(_n ${_h} NAME)
      file(CREATE_LINK ${_h} ${_dir}/${_folder}/${_n} SYMBOLIC)
    endforeach()
  endforeach()
  target_include_directories(${target} PUBLIC ${_dir})
endfunction()
#
# pellora_layer(<target> <folder> [USES <targets>...] [HEADERS <files>...]
#               [API <files>...]):
# records <target>'s folder, links it with USES, and adds the include check
# of <folder> and the folders under it (another folder's private/ is never
# included; see cmake/check_includes.cmake). HEADERS are single headers it
# may include without linking their library (the plug-in's interface). API
# names the headers of <folder> that the libraries using
# <target> may include, and those only (the application layer's one header
# for the windows); without it they may include any header of <folder>.
function(pellora_layer target folder)
  cmake_parse_arguments(PARSE_ARGV 2 _l "" "" "USES;HEADERS;API")
  set(_allowed ${folder} ${_l_HEADERS})
  if(_l_API)
    set(_offered ${_l_API} ${_l_HEADERS})
  else()
    set(_offered ${_allowed})
  endif()
  foreach(_u ${_l_USES})
    get_target_property(_ua ${_u} PELLORA_INCLUDES)
    if(NOT _ua)
      message(FATAL_ERROR "${target} uses ${_u}, which is not a layer declared before it")
    endif()
    list(APPEND _allowed ${_ua})
    list(APPEND _offered ${_ua})
  endforeach()
  list(REMOVE_DUPLICATES _allowed)
  list(REMOVE_DUPLICATES _offered)
  if(_l_USES)
    target_link_libraries(${target} PUBLIC ${_l_USES})
  endif()
  # PELLORA_INCLUDES: what the libraries that use <target> may include.
  # PELLORA_ALLOWED: what <target> itself may include.
  set_target_properties(${target} PROPERTIES PELLORA_FOLDER ${folder} PELLORA_INCLUDES "${_offered}"
                                             PELLORA_ALLOWED "${_allowed}")

  # The check reads the folder's whole tree, but for the folders under it
  # that are libraries of their own (declared before it: a library declared
  # later under a checked folder would be read by both rules).
  get_property(_layers GLOBAL PROPERTY PELLORA_LAYER_FOLDERS)
  set(_skip "")
  foreach(_lf ${_layers})
    string(FIND "${_lf}/" "${folder}/" _at)
    if(_at EQUAL 0 AND NOT _lf STREQUAL folder)
      list(APPEND _skip ${_lf})
    endif()
    string(FIND "${folder}/" "${_lf}/" _at)
    if(_at EQUAL 0 AND NOT _lf STREQUAL folder)
      message(FATAL_ERROR "${target} (${folder}) lies under the library folder ${_lf}: declare it before that library")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY PELLORA_LAYER_FOLDERS ${folder})
  string(REPLACE ";" "," _skip_arg "${_skip}")

  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  set(_stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}_includes.stamp)
  string(REPLACE ";" "," _allowed_arg "${_allowed}")
  add_custom_command(OUTPUT ${_stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DTARGET=${target} -DFOLDER=${folder}
            -DALLOWED=${_allowed_arg} -DSKIP=${_skip_arg} -P ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    DEPENDS ${_files} ${CMAKE_SOURCE_DIR}/cmake/check_includes.cmake
    COMMENT "Checking what ${folder} includes"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${_stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# pellora_subsystem(<target> <folder> [USES ...] [API ...]): a static
# library of every .cpp in the folder (main.cpp excepted), a layer as above.
function(pellora_subsystem target folder)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${target} STATIC ${_srcs})
  pellora_export_headers(${target} ${folder})
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  pellora_layer(${target} ${folder} ${ARGN})
endfunction()

# pellora_test(<name> <folder> LIBS <libraries>... [SOURCES <files>...]): one
# GoogleTest program from every .cpp in tests/<folder> (or the SOURCES
# given), linked with the libraries it tests and the test harness.
function(pellora_test name folder)
  cmake_parse_arguments(PARSE_ARGV 2 _t "" "" "LIBS;SOURCES")
  if(_t_SOURCES OR "SOURCES" IN_LIST _t_KEYWORDS_MISSING_VALUES)
    set(_srcs ${_t_SOURCES})
  else()
    file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp)
  endif()
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${_t_LIBS} pellora_testsupport)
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
