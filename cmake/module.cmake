# fragtide_module(<name> [DEPS ...] [PRIVATE_DEPS ...]): a static library from every .cpp of the
# current folder. A folder without sources yet still yields a (empty) library so that the tree
# configures while it grows.
function(fragtide_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    set(sources ${CMAKE_BINARY_DIR}/empty.cpp)
    file(WRITE ${CMAKE_BINARY_DIR}/empty.cpp "")
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE fragtide_warnings ${M_PRIVATE_DEPS})
endfunction()
