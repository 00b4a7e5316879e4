# Script mode (cmake -P), run by the build for one target whenever its sources change: every
# quoted include of a file under src/ must belong to the target itself or to a library it links,
# so that the include graph obeys the same layers as the link graph.
#
# Input: -DCHECKED=<target> -DTABLE=<owners table> -DSTAMP=<file to touch>. The table (written at
# configure time by layers.cmake) sets SRC_ROOT, OWNER_DIRS (dir=target pairs), for each target
# <t> STEMS_<t> (the base names of its sources) and, for the target checked, FILES_<t> and
# ALLOWED_<t>.
cmake_minimum_required(VERSION 3.25)
include("${TABLE}")

# The targets that own `header` (a path below SRC_ROOT): those of the deepest folder holding a
# target; where several share it, the one compiling a source of the same base name, else all.
function(owners_of header out)
  get_filename_component(dir "${SRC_ROOT}/${header}" DIRECTORY)
  get_filename_component(stem "${header}" NAME_WE)
  set(best_len -1)
  set(found "")
  foreach(pair IN LISTS OWNER_DIRS)
    string(REPLACE "=" ";" parts "${pair}")
    list(GET parts 0 owner_dir)
    list(GET parts 1 owner)
    string(LENGTH "${owner_dir}" len)
    if(dir STREQUAL owner_dir OR dir MATCHES "^${owner_dir}/")
      if(len GREATER best_len)
        set(best_len ${len})
        set(found "${owner}")
      elseif(len EQUAL best_len)
        list(APPEND found "${owner}")
      endif()
    endif()
  endforeach()
  list(LENGTH found count)
  if(count GREATER 1)
    foreach(owner IN LISTS found)
      if(stem IN_LIST STEMS_${owner})
        set(found "${owner}")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(file IN LISTS FILES_${CHECKED})
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT EXISTS "${SRC_ROOT}/${header}")
      continue()  # a sibling, generated or outside header: not a layer crossing
    endif()
    owners_of("${header}" owners)
    if(NOT owners)
      continue()
    endif()
    set(permitted FALSE)
    foreach(owner IN LISTS owners)
      if(owner STREQUAL CHECKED OR owner IN_LIST ALLOWED_${CHECKED})
        set(permitted TRUE)
      endif()
    endforeach()
    if(NOT permitted)
      string(REPLACE ";" " or " owners_text "${owners}")
      list(APPEND faults "  ${file} includes ${header} of ${owners_text}, which ${CHECKED} does not link")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" "\n" faults_text "${faults}")
  message(FATAL_ERROR "${CHECKED} reaches above its layer (include only what the target links):\n${faults_text}")
endif()
file(TOUCH "${STAMP}")
