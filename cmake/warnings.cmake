# Warnings on everywhere; source paths the programs print are relative to the
# project root, so no output shows the machine that built it.
add_library(primer_build_flags INTERFACE)
target_compile_options(primer_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(PRIMER_WERROR)
  target_compile_options(primer_build_flags INTERFACE -Werror)
endif()
