# Fails when a source includes a header of a layer above its own. The layer checks of the
# build catch calls; this catches what the linker never sees (a constant, an inline function).
# Run as: cmake -DROOT=<source tree> -P layer_includes.cmake
cmake_minimum_required(VERSION 3.25)
# Each layer's folder and the folders whose headers it may include.
set(TESSERA_LAYERS
  "src/platform=src/platform"
  "src/common=src/platform src/common"
  "src/server=src/platform src/common src/server"
  "src/main=src/platform src/common src/server src/main"
  "src/tools/bosun=src/platform src/common src/tools/bosun"
  "service=src/platform service")
# Every target has this folder on its include path.
set(TESSERA_INCLUDE_DIR "src")
set(TESSERA_INCLUDE_EXCEPTIONS "")

set(layer_dirs "")
foreach(layer ${TESSERA_LAYERS})
  string(REGEX REPLACE "=.*$" "" dir "${layer}")
  list(APPEND layer_dirs "${dir}")
endforeach()

# The layer folder that holds path (relative to ROOT, normalised), or "" for none.
function(layer_of path out)
  set(found "")
  foreach(dir ${layer_dirs})
    cmake_path(IS_PREFIX dir "${path}" NORMALIZE inside)
    if(inside)
      set(found "${dir}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Any blanks before and after the "#" and after "include"; quotes or angle brackets.
set(include_regex "^[ \t]*#[ \t]*include[ \t]*([<\"])([^>\"]+)[>\"]")

set(violations "")
foreach(layer ${TESSERA_LAYERS})
  string(REPLACE "=" ";" parts "${layer}")
  list(GET parts 0 dir)
  list(GET parts 1 allowed)
  string(REPLACE " " ";" allowed "${allowed}")
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  foreach(source ${sources})
    cmake_path(GET source PARENT_PATH source_dir)
    file(STRINGS ${ROOT}/${source} includes REGEX "${include_regex}")
    foreach(line ${includes})
      string(REGEX MATCH "${include_regex}" ignored "${line}")
      set(header "${CMAKE_MATCH_2}")
      # Where the compiler looks: beside the source for quotes, then the include folder.
      set(candidates "")
      if(CMAKE_MATCH_1 STREQUAL "\"")
        list(APPEND candidates "${source_dir}/${header}")
      endif()
      list(APPEND candidates "${TESSERA_INCLUDE_DIR}/${header}")
      set(resolved "")
      foreach(candidate ${candidates})
        cmake_path(NORMAL_PATH candidate)
        if(NOT resolved AND EXISTS "${ROOT}/${candidate}")
          set(resolved "${candidate}")
        endif()
      endforeach()
      # A header found is judged where it is; one not found by every place it could be.
      if(resolved)
        set(candidates "${resolved}")
      endif()
      foreach(candidate ${candidates})
        cmake_path(NORMAL_PATH candidate)
        layer_of("${candidate}" target)
        set(pair "${source}:${header}")
        if(target AND NOT target IN_LIST allowed AND NOT pair IN_LIST TESSERA_INCLUDE_EXCEPTIONS)
          string(APPEND violations "  ${source} includes ${header}\n")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "headers from a layer above:\n${violations}")
endif()
