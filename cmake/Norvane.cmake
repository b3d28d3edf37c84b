# Build helpers shared by every folder.

# nv_add_test(NAME SOURCES src... [LIBS lib...])
# A GoogleTest executable whose cases become CTest tests. Each test process
# gets NV_REGISTRY pointing at a hive file of its own in the build tree and
# tracing off, so that no test touches the user's registry hive; tests that
# register things make a temporary hive of their own as well.
function(nv_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    # gtest_discover_tests splits every list value into properties of their
    # own, so each property below holds one value: more than one variable in
    # ENVIRONMENT would turn the rest into property names and lose TIMEOUT.
    PROPERTIES TIMEOUT 120
               ENVIRONMENT "NV_REGISTRY=${CMAKE_BINARY_DIR}/testhives/${name}.reg"
               ENVIRONMENT_MODIFICATION "${NV_TEST_ENVIRONMENT_MODIFICATION}")
endfunction()

# nv_add_com_module(TARGET SOURCES src... [LIBS lib...])
# An in-process COM server: a shared library named TARGET.so (no "lib"
# prefix) whose only exports are DllGetClassObject, DllCanUnloadNow,
# DllRegisterServer and DllUnregisterServer. Everything else, including any
# static library linked in, stays private to the module.
function(nv_add_com_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${M_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/module-version.c)
  # The version stamp (cmake/module-version.c) needs the generated version header.
  target_include_directories(${name} PRIVATE ${CMAKE_BINARY_DIR}/generated)
  add_dependencies(${name} nvversion)
  set_target_properties(${name} PROPERTIES PREFIX ""
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE ${M_LIBS} nvplatform)
  target_link_options(${name} PRIVATE
    -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/com-module.map ${NV_NO_UNDEFINED})
endfunction()
