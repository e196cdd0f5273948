# The layer fence, run by the build (cmake -DFENCE_SETTINGS=FILE -P
# check-layers.cmake; layer_fence() in LayerFence.cmake writes FILE and wires
# the run): every include of a layer's sources, "..." and <...> alike, may
# reach only the layer's own headers and those of the layers it uses.
#
# An include is resolved as the compiler resolves it: a "..." one beside the
# including file first, then each include folder of the libraries; an <...>
# one in the include folders only. One that names no file of the source tree
# is a system header (<net/if.h> is not the net layer), and is not looked at.
#
# FENCE_SETTINGS sets:
#   fence_name        what the layers make up, for the messages ("server")
#   fence_table       where the table is written down, for the messages
#   fence_source_dir  the source tree; layer folders are relative to it
#   fence_binary_dir  the build tree, whose files are not looked at
#   fence_roots       the include folders of the libraries
#   fence_layers      one entry a layer, "FOLDER: FOLDER...", the folders
#                     after the colon being the layers it may use
#   fence_stamp       touched when every include runs the right way
cmake_minimum_required(VERSION 3.25)

include("${FENCE_SETTINGS}")

file(REAL_PATH "${fence_source_dir}" source_dir)
file(REAL_PATH "${fence_binary_dir}" binary_dir)

# The table: each layer's folder, and what it may use besides itself.
set(layers "")
set(problems 0)
foreach(entry IN LISTS fence_layers)
  if(NOT entry MATCHES "^([^:]+):(.*)$")
    message(FATAL_ERROR "${fence_table}: \"${entry}\" is not a layer's line (FOLDER: FOLDER...)")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" layer)
  string(STRIP "${CMAKE_MATCH_2}" uses)
  string(REGEX REPLACE "[ \t]+" ";" uses "${uses}")
  if(NOT IS_DIRECTORY "${source_dir}/${layer}")
    message(NOTICE "${fence_table}: the ${fence_name}'s table names the layer ${layer}, which is no folder")
    math(EXPR problems "${problems} + 1")
  endif()
  list(APPEND layers "${layer}")
  set("uses_${layer}" "${layer};${uses}")
endforeach()

set(roots "")
foreach(root IN LISTS fence_roots)
  if(IS_DIRECTORY "${root}")
    file(REAL_PATH "${root}" root)
    list(APPEND roots "${root}")
  endif()
endforeach()
list(REMOVE_DUPLICATES roots)

# The layer whose folder holds path (absolute, resolved): the deepest, so that
# a folder inside a layer may be a layer of its own. Empty for none.
function(layer_of path out)
  set(found "")
  set(found_length 0)
  foreach(layer IN LISTS layers)
    string(LENGTH "${layer}" length)
    string(FIND "${path}" "${source_dir}/${layer}/" at)
    if(at EQUAL 0 AND length GREATER found_length)
      set(found "${layer}")
      set(found_length ${length})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# What the compiler would open for an include of name from file, as a
# resolved path; empty when it is no file of the source tree.
function(resolve file name angled out)
  set(candidates "")
  if(IS_ABSOLUTE "${name}")
    list(APPEND candidates "${name}")
  else()
    if(NOT angled)
      get_filename_component(folder "${file}" DIRECTORY)
      list(APPEND candidates "${folder}/${name}")
    endif()
    foreach(root IN LISTS roots)
      list(APPEND candidates "${root}/${name}")
    endforeach()
  endif()
  set(${out} "" PARENT_SCOPE)
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      file(REAL_PATH "${candidate}" resolved)
      string(FIND "${resolved}" "${source_dir}/" in_source)
      string(FIND "${resolved}" "${binary_dir}/" in_build)
      if(in_source EQUAL 0 AND NOT in_build EQUAL 0)
        set(${out} "${resolved}" PARENT_SCOPE)
      endif()
      return()
    endif()
  endforeach()
endfunction()

set(files "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE layer_files "${source_dir}/${layer}/*.h" "${source_dir}/${layer}/*.cpp")
  list(APPEND files ${layer_files})
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)

foreach(file IN LISTS files)
  file(REAL_PATH "${file}" file)
  layer_of("${file}" layer)
  file(RELATIVE_PATH shown "${source_dir}" "${file}")
  file(READ "${file}" text)
  # A line feed before the first line, so that every directive follows one.
  string(PREPEND text "\n")
  string(REGEX MATCHALL "\n[ \t]*#[ \t]*include[ \t]*(<[^>\n]*>|\"[^\"\n]*\")" directives "${text}")
  # Line numbers: the line feeds before each directive, counted as the
  # search moves down the text.
  set(line 0)
  foreach(directive IN LISTS directives)
    string(FIND "${text}" "${directive}" at)
    string(SUBSTRING "${text}" 0 ${at} before)
    string(REGEX MATCHALL "\n" feeds "${before}")
    list(LENGTH feeds skipped)
    math(EXPR line "${line} + ${skipped} + 1")
    string(LENGTH "${directive}" length)
    math(EXPR past "${at} + ${length}")
    string(SUBSTRING "${text}" ${past} -1 text)

    string(REGEX REPLACE "^\n[ \t]*#[ \t]*include[ \t]*" "" written "${directive}")
    string(SUBSTRING "${written}" 1 -1 name)
    string(REGEX REPLACE ".$" "" name "${name}")
    if(written MATCHES "^<")
      set(angled TRUE)
    else()
      set(angled FALSE)
    endif()
    resolve("${file}" "${name}" ${angled} target)
    if(target STREQUAL "")
      continue()
    endif()
    layer_of("${target}" used)
    if(used STREQUAL "")
      file(RELATIVE_PATH target_shown "${source_dir}" "${target}")
      message(NOTICE "${shown}:${line}: #include ${written} reaches ${target_shown}, which is in no layer of the ${fence_name}")
      math(EXPR problems "${problems} + 1")
    elseif(NOT used IN_LIST "uses_${layer}")
      message(NOTICE "${shown}:${line}: #include ${written} runs the wrong way: ${layer} may not use ${used}")
      math(EXPR problems "${problems} + 1")
    endif()
  endforeach()
endforeach()

if(problems GREATER 0)
  if(problems EQUAL 1)
    set(problems "1 problem")
  else()
    set(problems "${problems} problems")
  endif()
  message(FATAL_ERROR "the ${fence_name}'s layer fence: ${problems} above. A layer may include "
                      "its own headers and those of the layers that its line in the table names "
                      "(layer_fence in ${fence_table}).")
endif()
file(TOUCH "${fence_stamp}")
