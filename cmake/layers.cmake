# Layering guard: the build fails at configure time when a library reaches one it must not,
# directly or through others, so that a dependency pointing upward is caught where it is added.

# The libraries and link items that `target` reaches, following LINK_LIBRARIES and
# INTERFACE_LINK_LIBRARIES (private dependencies of static libraries included).
function(_fragtide_link_closure target out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue item)
    # A static library's private dependencies appear as $<LINK_ONLY:...>; other generator
    # expressions (none in this project's own targets) are not followed.
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
    if(item STREQUAL "" OR item MATCHES "^\\$<" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${item}")
    if(TARGET "${item}")
      get_target_property(aliased "${item}" ALIASED_TARGET)
      if(aliased)
        list(APPEND queue "${aliased}")
      endif()
      foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
        get_target_property(links "${item}" ${property})
        if(links)
          list(APPEND queue ${links})
        endif()
      endforeach()
    endif()
  endwhile()
  list(REMOVE_ITEM seen "${target}")
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# fragtide_forbid_links(<target> [TARGETS <target>...] [NO_GUI]): fails the configure step when
# <target> reaches one of the given targets, or, with NO_GUI, any GTK, GDK or WebKit library.
function(fragtide_forbid_links target)
  cmake_parse_arguments(F "NO_GUI" "" "TARGETS" ${ARGN})
  if(NOT TARGET ${target})
    message(FATAL_ERROR "fragtide_forbid_links: no target ${target}")
  endif()
  _fragtide_link_closure(${target} reached)
  foreach(item ${reached})
    if(item IN_LIST F_TARGETS)
      message(FATAL_ERROR "${target} must not link ${item} (layers depend only downward)")
    endif()
    string(TOLOWER "${item}" lower)
    if(F_NO_GUI AND lower MATCHES "gtk|gdk|webkit")
      message(FATAL_ERROR "${target} must not link GUI libraries (${item}); they belong in fragtide_desktop")
    endif()
  endforeach()
endfunction()
