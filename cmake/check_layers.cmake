# Checks that each module under src/ includes only itself and the modules below it.
# Run by the build (cmake -P) before the module libraries compile, so a wrong include
# fails the build with the file, the line and the rule it breaks.
#
#   cmake -DSRC=<source>/src -DSTAMP=<file> -P check_layers.cmake
#
# The order, lowest first; a module may include the modules listed after its name.
cmake_minimum_required(VERSION 3.25)
set(KVN_LAYERS
  "base:"
  "platform:base"
  "bridge:base platform"
  "webui:base platform bridge"
  "qarn:base platform bridge"
  "realtime:base platform bridge"
  "media:base platform bridge qarn"
  "plugins:base platform bridge realtime"
  "remote:base platform bridge realtime"
  "app:base platform bridge webui qarn realtime media plugins remote")

set(modules)
foreach(rule ${KVN_LAYERS})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 module)
  list(LENGTH parts n)
  set(below "")
  if(n GREATER 1)
    list(GET parts 1 below)
    separate_arguments(below)
  endif()
  set(allowed_${module} ${module} ${below})
  list(APPEND modules ${module})
endforeach()

set(errors "")
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp ${SRC}/*.c)
foreach(f ${files})
  string(REGEX MATCH "^[^/]+" module "${f}")
  if(NOT module IN_LIST modules)
    string(APPEND errors "  src/${f}: module '${module}' has no place in the layer order\n")
    continue()
  endif()
  file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX MATCH "\"([^\"/]+)/" m "${line}")
    if(NOT m)
      continue()
    endif()
    set(target ${CMAKE_MATCH_1})
    if(target IN_LIST modules AND NOT target IN_LIST allowed_${module})
      string(STRIP "${line}" line)
      string(APPEND errors "  src/${f}: ${line}  (${module} may include only: ${allowed_${module}})\n")
    endif()
  endforeach()
endforeach()

if(errors)
  message(FATAL_ERROR "Includes against the layer order:\n${errors}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
