# nv_mfc_module(TARGET)
# Gives a shared library that holds one global CWinApp-derived object the
# framework's module start-up: InitInstance runs when the library is loaded
# (after its static constructors), ExitInstance when it is unloaded (before
# its static destructors). The start-up object stays hidden.
#
# Static constructors run in link order, so the start-up must be the last
# object linked. At the end of the calling folder the static libraries that
# TARGET links, directly or through other libraries, are listed once more,
# followed by the start-up: no member of any of them can come after it.
# Call it in the folder that defines TARGET, which must use the keyword form
# of target_link_libraries (PRIVATE/PUBLIC).
function(nv_mfc_module target)
  get_target_property(_nv_done ${target} NV_MFC_MODULE)
  if(_nv_done)
    return()
  endif()
  set_property(TARGET ${target} PROPERTY NV_MFC_MODULE ON)
  target_link_options(${target} PRIVATE "LINKER:--undefined=nv_mfc_module_start")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _nv_mfc_link_start_last [[${target}]])")
endfunction()

# Static libraries reachable from the link items in ITEMS, in order, into OUT.
# Libraries linked with a $<LINK_LIBRARY:feature,...> are left to that
# feature (CMake refuses one library with two link features).
function(_nv_mfc_static_closure out items)
  set(result ${${out}})
  foreach(item IN LISTS items)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(item "${CMAKE_MATCH_1}")
    endif()
    if(item MATCHES "^\\$<LINK_LIBRARY:[^,>]+,(.+)>$")
      # Only what these libraries link in turn.
      string(REPLACE "," ";" _featured "${CMAKE_MATCH_1}")
      foreach(_lib IN LISTS _featured)
        if(TARGET "${_lib}")
          get_target_property(_deps "${_lib}" INTERFACE_LINK_LIBRARIES)
          if(_deps)
            _nv_mfc_static_closure(result "${_deps}")
          endif()
        endif()
      endforeach()
      continue()
    endif()
    if(item MATCHES "^\\$<" OR NOT TARGET "${item}")
      continue()
    endif()
    get_target_property(_aliased "${item}" ALIASED_TARGET)
    if(_aliased)
      set(item "${_aliased}")
    endif()
    if(item STREQUAL "nvmfcstart" OR item IN_LIST result)
      continue()
    endif()
    get_target_property(_type "${item}" TYPE)
    if(_type STREQUAL "STATIC_LIBRARY" OR _type STREQUAL "INTERFACE_LIBRARY")
      if(_type STREQUAL "STATIC_LIBRARY")
        list(APPEND result "${item}")
      endif()
      get_target_property(_deps "${item}" INTERFACE_LINK_LIBRARIES)
      if(_deps)
        _nv_mfc_static_closure(result "${_deps}")
      endif()
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_nv_mfc_link_start_last target)
  get_target_property(_items ${target} LINK_LIBRARIES)
  set(_statics "")
  if(_items)
    _nv_mfc_static_closure(_statics "${_items}")
  endif()
  target_link_libraries(${target} PRIVATE ${_statics} nvmfcstart nvplatform)
endfunction()
