# layer_fence(NAME LIBRARIES library... LAYERS "FOLDER: FOLDER..." ...)
#
# Makes every build of the libraries check first that each include in a
# layer's folder, "..." or <...>, reaches only that layer's own headers and
# those of the layers its line names (check-layers.cmake does the reading).
# A layer is a folder of the source tree, written relative to it
# ("server/util"), with its subfolders; the libraries are those the layers
# are built into, and their include folders are where an include is looked
# up. The check runs again whenever a source of a layer changes or one is
# added, so a wrong-way include fails the next build, not the next configure.

set(layer_fence_script ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake)

function(layer_fence name)
  cmake_parse_arguments(PARSE_ARGV 1 fence "" "" "LIBRARIES;LAYERS")
  set(sources "")
  foreach(entry IN LISTS fence_LAYERS)
    string(REGEX REPLACE "[ \t]*:.*" "" folder "${entry}")
    file(GLOB_RECURSE layer_sources CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${folder}/*.h ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    list(APPEND sources ${layer_sources})
  endforeach()
  set(roots "")
  foreach(library IN LISTS fence_LIBRARIES)
    list(APPEND roots "$<TARGET_PROPERTY:${library},INCLUDE_DIRECTORIES>")
  endforeach()
  file(RELATIVE_PATH table ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_LIST_FILE})

  set(settings ${CMAKE_CURRENT_BINARY_DIR}/${name}-layers.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}-layers.stamp)
  file(GENERATE OUTPUT ${settings} CONTENT
"set(fence_name [==[${name}]==])
set(fence_table [==[${table}]==])
set(fence_source_dir [==[${PROJECT_SOURCE_DIR}]==])
set(fence_binary_dir [==[${PROJECT_BINARY_DIR}]==])
set(fence_roots [==[$<REMOVE_DUPLICATES:${roots}>]==])
set(fence_layers [==[${fence_LAYERS}]==])
set(fence_stamp [==[${stamp}]==])
")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFENCE_SETTINGS=${settings} -P ${layer_fence_script}
    DEPENDS ${layer_fence_script} ${settings} ${sources}
    COMMENT "Checking the ${name}'s layer fence"
    VERBATIM)
  add_custom_target(${name}_layer_fence DEPENDS ${stamp})
  foreach(library IN LISTS fence_LIBRARIES)
    add_dependencies(${library} ${name}_layer_fence)
  endforeach()
endfunction()
