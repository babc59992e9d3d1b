# cmake -DSOURCE_DIR=<repo> "-DFOLDERS=<folder>|<folder>..." -P test_windows_no_sql.cmake
#
# The windows run no SQL and hold no connection: the task store does it for
# them. A source of a window folder that names the database class, its
# record sets, a statement call, SQLite itself or the tests' way to the
# store's connection fails here, with the file and the line.
string(REPLACE "|" ";" _folders "${FOLDERS}")
set(_failures "")
foreach(_folder ${_folders})
  file(GLOB_RECURSE _files ${SOURCE_DIR}/${_folder}/*.cpp ${SOURCE_DIR}/${_folder}/*.h)
  if(NOT _files)
    string(APPEND _failures "\n  ${_folder}: no sources (the check reads nothing)")
  endif()
  foreach(_f ${_files})
    file(STRINGS ${_f} _lines)
    set(_n 0)
    foreach(_line IN LISTS _lines)
      math(EXPR _n "${_n} + 1")
      if(_line MATCHES "rbframework/database\\.h|REALSQLDatabase|RecordSet|SQLSelect|SQLExecute|ExecuteOnWorker|SelectOnWorker|sqlite3|CommitOrRollback|TaskStoreTestAccess|\\.Commit\\(\\)|->Commit\\(\\)|Rollback\\(\\)")
        file(RELATIVE_PATH _rel ${SOURCE_DIR} ${_f})
        string(APPEND _failures "\n  ${_rel}:${_n}: ${_line}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(_failures)
  message(FATAL_ERROR "A window runs SQL or holds a connection (the task store's work):${_failures}")
endif()
