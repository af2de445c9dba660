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
  # TSan does not model std::atomic_thread_fence, and GCC warns wherever one
  # is inlined. Asio's fenced blocks are such fences around a handler's
  # hand-off between threads, which its scheduler's mutex (seen by TSan)
  # already orders: they are turned off. The other user, the reference count
  # of type-erased executors too large to be stored inline, still warns; this
  # code uses no such executor.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_compile_options(-Wno-tsan)
else()
  message(FATAL_ERROR "CALDERIX_SANITIZE must be empty, address or thread, not \"${CALDERIX_SANITIZE}\"")
endif()
list(APPEND calderix_sanitize_flags -fno-omit-frame-pointer)
# The instrumentation makes GCC report uninitialised reads that cannot happen
# (std::optional members copied in the tests); the plain build still checks.
add_compile_options(-Wno-maybe-uninitialized)
add_compile_options(${calderix_sanitize_flags})
add_link_options(${calderix_sanitize_flags})
