# Sanitizer builds. The flags go on every target of the tree, SQLite's
# amalgamation included, so that no memory access or lock of the process is
# left unwatched; scripts/test.sh --sanitize builds and runs them.
if(CALDERIX_SANITIZE STREQUAL "")
  return()
elseif(CALDERIX_SANITIZE STREQUAL "address")
  # Any finding ends the process: a report that lets the test go on would
  # leave it green.
  set(calderix_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(CALDERIX_SANITIZE STREQUAL "thread")
  set(calderix_sanitize_flags -fsanitize=thread)
else()
  message(FATAL_ERROR "CALDERIX_SANITIZE must be empty, address or thread, not \"${CALDERIX_SANITIZE}\"")
endif()
list(APPEND calderix_sanitize_flags -fno-omit-frame-pointer)
add_compile_options(${calderix_sanitize_flags})
add_link_options(${calderix_sanitize_flags})
