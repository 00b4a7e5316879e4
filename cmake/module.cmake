# fragtide_module(<name> [DEPS ...]): a static library from every .cpp of the current folder
# (the folder's own files; subfolders add theirs through their own CMakeLists when needed).
function(fragtide_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE fragtide_warnings ${M_PRIVATE_DEPS})
endfunction()
