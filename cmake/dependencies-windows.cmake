# The libraries of the Windows build: the static ones scripts/windows-deps built (SQLite, OpenSSL,
# curl, protobuf-lite, ICU's common library), zlib from Debian's MinGW-w64 package, and the
# header-only or source-built ones taken from the machine's own packages (Boost, nlohmann-json,
# GoogleTest) under the same target names as the Linux build uses.
find_package(Threads REQUIRED)
if(NOT FRAGTIDE_WINDOWS_DEPS OR NOT EXISTS "${FRAGTIDE_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "FRAGTIDE_WINDOWS_DEPS must name a folder scripts/windows-deps completed")
endif()

# Windows 10 is the oldest system served; <windows.h> without its min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

# Header-only packages of the build machine, seen through a folder that holds only them (the
# machine's /usr/include itself must stay out of a cross build).
set(host_headers "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${host_headers}")
foreach(dir boost nlohmann)
  file(CREATE_LINK "/usr/include/${dir}" "${host_headers}/${dir}" SYMBOLIC)
endforeach()
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE "${host_headers}")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${host_headers}")
# Boost.URL is compiled from its own sources into the build.
file(WRITE "${CMAKE_BINARY_DIR}/boost_url.cpp" "#include <boost/url/src.hpp>\n")
add_library(fragtide_boost_url STATIC "${CMAKE_BINARY_DIR}/boost_url.cpp")
target_link_libraries(fragtide_boost_url PUBLIC Boost::headers)
target_compile_definitions(fragtide_boost_url PUBLIC BOOST_URL_STATIC_LINK)
add_library(Boost::url ALIAS fragtide_boost_url)

find_package(SQLite3 REQUIRED)
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
find_package(CURL REQUIRED)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB)
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB ws2_32 crypt32 bcrypt)
find_package(ICU REQUIRED COMPONENTS uc)
set_property(TARGET ICU::uc APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS U_STATIC_IMPLEMENTATION)
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
# The lite runtime stands for the whole library (only generated lite code links it); the
# generator is the build machine's protoc of the same version.
find_program(Protobuf_PROTOC_EXECUTABLE protoc REQUIRED)
set(Protobuf_LIBRARY "${FRAGTIDE_WINDOWS_DEPS}/lib/libprotobuf-lite.a")
set(Protobuf_LITE_LIBRARY "${FRAGTIDE_WINDOWS_DEPS}/lib/libprotobuf-lite.a")
find_package(Protobuf 3.21 REQUIRED)

# GoogleTest from the sources Debian ships with its packages.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
# (its own build defines the GTest:: names the tests link)

# Asio on Windows speaks through Winsock.
add_library(fragtide_boost INTERFACE)
target_compile_definitions(fragtide_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(fragtide_boost INTERFACE Boost::headers Threads::Threads ws2_32 mswsock)
