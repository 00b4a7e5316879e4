# All project targets link this interface target to share one warning policy.
add_library(fragtide_warnings INTERFACE)
target_compile_options(fragtide_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
option(FRAGTIDE_WERROR "Treat warnings as errors" OFF)
if(FRAGTIDE_WERROR)
  target_compile_options(fragtide_warnings INTERFACE -Werror)
endif()
