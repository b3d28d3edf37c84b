# Adds every direct subfolder that has a CMakeLists.txt, in name order.
file(GLOB _nv_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
list(SORT _nv_children)
foreach(_nv_child ${_nv_children})
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_nv_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_nv_child}/CMakeLists.txt)
    add_subdirectory(${_nv_child})
  endif()
endforeach()
