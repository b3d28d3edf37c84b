# Writes the header that tells the tools their version and the commit they
# were built from. Run at build time (cmake -P) with SRC, OUT and VERSION;
# the file is rewritten only when its text changes, so nothing rebuilds
# without need.
set(_commit "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SRC} describe --always --dirty --abbrev=12
                  OUTPUT_VARIABLE _described RESULT_VARIABLE _rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_rc EQUAL 0 AND _described)
    set(_commit "${_described}")
  endif()
endif()
set(_text "/* Made by the build (cmake/NvVersion.cmake); do not edit. */\n#define NV_PROJECT_VERSION \"${VERSION}\"\n#define NV_BUILD_COMMIT \"${_commit}\"\n")
if(EXISTS ${OUT})
  file(READ ${OUT} _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _text)
  file(WRITE ${OUT} "${_text}")
endif()
