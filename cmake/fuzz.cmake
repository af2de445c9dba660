# The libFuzzer build (CALDERIX_FUZZ): clang only, since GCC has no libFuzzer.
# Every library is instrumented for coverage and built under AddressSanitizer
# and UndefinedBehaviorSanitizer; the fuzz targets add libFuzzer's own main
# when they link (fuzz/CMakeLists.txt). scripts/fuzz.sh configures it in a
# build directory of its own.
if(NOT CALDERIX_FUZZ)
  return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "CALDERIX_FUZZ needs clang (scripts/fuzz.sh uses clang-19), not ${CMAKE_CXX_COMPILER_ID}")
endif()
if(NOT CALDERIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CALDERIX_FUZZ brings its own sanitizers; leave CALDERIX_SANITIZE empty")
endif()
# An undefined behaviour is a crash, so that libFuzzer keeps the input.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
