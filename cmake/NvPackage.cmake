# The documents of an installation, and `make package`: a Debian package of
# the installed tree made by CPack (cpack -G DEB in the build folder).
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${NV_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${NV_INSTALL_DOCDIR}
        FILES_MATCHING PATTERN "*.md" PATTERN "*.svg")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME norvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Norvane")
set(CPACK_PACKAGE_CONTACT "Norvane developers <norvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sleep-study analysis: studies, EDF import, epoch files and the night report")
set(CPACK_PACKAGE_DESCRIPTION "nvstudy makes and imports studies, analyses them into epoch files through the
filter module and draws the night report; nvregsvr registers COM modules.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's dependencies are the Debian packages of the system libraries
# the installed binaries link (SQLite, and whatever else the build links),
# as dpkg-shlibdeps finds them; the project's own libraries are in the
# package, found through their run path, and are no dependency. Without
# dpkg-shlibdeps the list is written out.
find_program(NV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(NV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
      ${CPACK_PACKAGING_INSTALL_PREFIX}/${NV_INSTALL_LIBDIR} ${CPACK_PACKAGING_INSTALL_PREFIX}/${NV_INSTALL_MODULEDIR})
else()
  set(_nv_depends "libc6, libstdc++6, libgcc-s1, libsqlite3-0")
  if(TARGET nvnight)
    get_target_property(_nv_night_libs nvnight LINK_LIBRARIES)
    if(_nv_night_libs MATCHES "cairo|pango")
      string(APPEND _nv_depends ", libcairo2, libpango-1.0-0, libpangocairo-1.0-0")
    endif()
  endif()
  if(TARGET LibXml2::LibXml2)
    string(APPEND _nv_depends ", libxml2")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_nv_depends}")
endif()
include(CPack)
