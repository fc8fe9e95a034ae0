# VRN_FUZZ builds the fuzz targets as libFuzzer programs. Every library is then
# compiled with clang's coverage hooks and the address and undefined-behaviour
# checks, so a fault deep inside a reader stops the run where it happens.
# Only the "fuzz" target is meant to be built in such a build folder.
if(VRN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VRN_FUZZ needs clang (configure a new build folder with -DVRN_FUZZ=ON)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
