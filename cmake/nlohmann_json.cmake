# nlohmann_json, header-only. A cross build finds no package for its target
# system (Debian ships it for the build machine only), so there it is taken
# from the build machine's headers: its own folder alone, copied into the
# build tree, since the folder it sits in also holds the build machine's C
# library headers.
if(TARGET nlohmann_json::nlohmann_json)
  return()
endif()
find_package(nlohmann_json 3 QUIET)
if(nlohmann_json_FOUND OR NOT CMAKE_CROSSCOMPILING)
  find_package(nlohmann_json 3 REQUIRED)
  return()
endif()
find_path(PRIMER_NLOHMANN_JSON_INCLUDE nlohmann/json.hpp PATHS /usr/include
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(COPY ${PRIMER_NLOHMANN_JSON_INCLUDE}/nlohmann
     DESTINATION ${CMAKE_BINARY_DIR}/nlohmann_json/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
                           ${CMAKE_BINARY_DIR}/nlohmann_json/include)
