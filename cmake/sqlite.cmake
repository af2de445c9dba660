# The pinned SQLite amalgamation, fetched by scripts/setup.sh and never
# committed. Built into the daemon as a static library so that Debian's older
# libsqlite3 can never be picked up by accident.
if(NOT CALDERIX_SQLITE_DIR OR NOT EXISTS "${CALDERIX_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR
    "CALDERIX_SQLITE_DIR must name the directory with the pinned sqlite3.c; "
    "run scripts/setup.sh, which fetches it and prints the directory")
endif()

add_library(calderix_sqlite3 STATIC "${CALDERIX_SQLITE_DIR}/sqlite3.c")
# The amalgamation's own header sits in its own include directory so that
# nothing can include /usr/include/sqlite3.h instead.
target_include_directories(calderix_sqlite3 SYSTEM PUBLIC "${CALDERIX_SQLITE_DIR}")
target_compile_definitions(calderix_sqlite3
  PUBLIC
    SQLITE_OMIT_DEPRECATED
  PRIVATE
    # One connection per thread, never shared: the store thread owns its
    # connection, so per-connection mutexes are dead weight.
    SQLITE_THREADSAFE=2
    # Double-quoted strings are identifiers only; a typo cannot turn into a
    # string literal silently.
    SQLITE_DQS=0
    SQLITE_DEFAULT_MEMSTATUS=0
    SQLITE_LIKE_DOESNT_MATCH_BLOBS
    SQLITE_OMIT_SHARED_CACHE
    SQLITE_OMIT_LOAD_EXTENSION
    SQLITE_OMIT_TCL_VARIABLE
    SQLITE_USE_ALLOCA
    SQLITE_STRICT_SUBTYPE=1
    SQLITE_DEFAULT_FOREIGN_KEYS=1
    SQLITE_TEMP_STORE=2
    HAVE_USLEEP=1
    HAVE_FDATASYNC=1)
# Optimise SQLite in every build type: the store's throughput rests on it.
target_compile_options(calderix_sqlite3 PRIVATE -O2 -w)
target_link_libraries(calderix_sqlite3 PUBLIC Threads::Threads)
set_target_properties(calderix_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
