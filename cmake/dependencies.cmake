if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/dependencies-windows.cmake)
  return()
endif()
find_package(Threads REQUIRED)
# Boost's own CMake package (Debian ships it): CMake's FindBoost module predates 1.81 and warns.
find_package(Boost 1.81.0 EXACT REQUIRED COMPONENTS url CONFIG)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(ZLIB REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

# Beast/Asio are used in separate-compilation mode: one translation unit in src/web builds their
# implementation, every other unit sees declarations only.
add_library(fragtide_boost INTERFACE)
target_compile_definitions(fragtide_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(fragtide_boost INTERFACE Boost::headers Threads::Threads)
