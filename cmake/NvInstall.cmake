# Where `cmake --install BUILD --prefix P` puts things, relative to P:
#   bin/                 the tools
#   lib/                 the shared libraries and the system components
#                        module nvdshow.so (the runtime loads it from beside
#                        libnvplatform.so)
#   lib/norvane/         the COM modules the tools register in the hive
#   share/doc/norvane/   the documents
# Run paths are relative ($ORIGIN), so an installed tree can be moved or
# copied as a whole: the tools look in ../lib, the libraries beside
# themselves, the modules in lib/norvane one folder up. Tools look for their
# modules the same way (nvhost::LibraryBesideProgram): <bin>/../lib/norvane,
# then <bin>/../lib, which is where a build tree keeps them.
set(NV_INSTALL_BINDIR bin)
set(NV_INSTALL_LIBDIR lib)
set(NV_INSTALL_MODULEDIR lib/norvane)
set(NV_INSTALL_DOCDIR share/doc/norvane)
# Every rule is of one component, so that a test can install this build with
# `--component norvane`, whose list of files (install_manifest_norvane.txt)
# leaves the one of `cmake --install` alone.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME norvane)

# The build tree keeps the same layout (bin/ beside lib/, the modules in
# lib/), so these targets are linked with their installed run paths from the
# start: a run path that install changes afterwards is padded at link time
# with an empty entry, which the loader reads as the current folder, so that
# every program of the build tree would look for its libraries in whatever
# folder it is started from. A module's run path names its own folder too,
# where a build tree keeps the libraries.
# nv_install_tools(TARGET...)    executables into bin/
# nv_install_libraries(TARGET...) shared libraries into lib/
# nv_install_modules(TARGET...)  registered COM modules into lib/norvane/
# Each records its targets in the global property NV_INSTALLED_TARGETS (the
# package's list of dependencies is made from what they link).
function(nv_install_tools)
  set_property(GLOBAL APPEND PROPERTY NV_INSTALLED_TARGETS ${ARGN})
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/../${NV_INSTALL_LIBDIR}" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${NV_INSTALL_BINDIR})
endfunction()
function(nv_install_libraries)
  set_property(GLOBAL APPEND PROPERTY NV_INSTALLED_TARGETS ${ARGN})
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${NV_INSTALL_LIBDIR})
endfunction()
function(nv_install_modules)
  set_property(GLOBAL APPEND PROPERTY NV_INSTALLED_TARGETS ${ARGN})
  set_target_properties(${ARGN} PROPERTIES INSTALL_RPATH "$ORIGIN/..:$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  install(TARGETS ${ARGN} LIBRARY DESTINATION ${NV_INSTALL_MODULEDIR})
endfunction()
