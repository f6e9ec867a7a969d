# Fails when a source includes a header of a layer above its own. The layer checks of the
# build catch calls; this catches what the linker never sees (a constant, an inline function).
# Run as: cmake -DROOT=<source tree> -P layer_includes.cmake
cmake_minimum_required(VERSION 3.25)
set(TESSERA_LAYERS
  "src/platform=platform"
  "src/common=platform common"
  "src/server=platform common server"
  "src/main=platform common server main"
  "src/tools/bosun=platform common tools"
  "service=platform")
set(TESSERA_INCLUDE_EXCEPTIONS "")

set(violations "")
foreach(layer ${TESSERA_LAYERS})
  string(REPLACE "=" ";" parts "${layer}")
  list(GET parts 0 dir)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  file(GLOB sources RELATIVE ${ROOT} ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  foreach(source ${sources})
    file(STRINGS ${ROOT}/${source} includes REGEX "^#include \"[^\"]+/[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"(([^\"/]+)/[^\"]+)\".*$" "\\1;\\2" found "${line}")
      list(GET found 0 header)
      list(GET found 1 folder)
      set(pair "${source}:${header}")
      if(NOT folder IN_LIST allowed AND NOT pair IN_LIST TESSERA_INCLUDE_EXCEPTIONS)
        string(APPEND violations "  ${source} includes ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "headers from a layer above:\n${violations}")
endif()
