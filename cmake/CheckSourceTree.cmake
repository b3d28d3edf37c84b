# A test of the source tree (cmake -DSRC=<source folder> -P ...): no file a
# fuzzing run leaves behind (crash-, leak-, timeout-, oom-, slow-unit-) lies
# in it outside the build folders; tools/run-fuzz.sh puts them into the
# build folder. Seed corpora (fuzz/corpus/) may hold such names on purpose.
file(GLOB_RECURSE _files RELATIVE ${SRC} ${SRC}/*crash-* ${SRC}/*leak-* ${SRC}/*timeout-* ${SRC}/*oom-*
     ${SRC}/*slow-unit-*)
set(_stray "")
foreach(_file ${_files})
  get_filename_component(_name ${_file} NAME)
  if(_file MATCHES "^build[^/]*/" OR _file MATCHES "(^|/)fuzz/corpus/" OR _file MATCHES "^\\.git/")
    continue()
  endif()
  if(_name MATCHES "^(crash|leak|timeout|oom|slow-unit)-")
    list(APPEND _stray ${_file})
  endif()
endforeach()
if(_stray)
  list(JOIN _stray ", " _list)
  message(FATAL_ERROR "${SRC}: files left by a fuzzing run: ${_list}; remove them (tools/run-fuzz.sh writes into the build folder)")
endif()
