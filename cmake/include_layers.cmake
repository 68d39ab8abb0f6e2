# Includes point down only: a library's files may include its own headers and those of the
# libraries it links (directly or through them), nothing above. The link lines are the rule; this
# file derives each library's allowed folders from them and checks every header and source of the
# library before it compiles.
#
# Included by the top CMakeLists.txt: arvolin_include_layers() adds the checks. Run as a script
# (cmake -P) it is the check of one library:
#   -DLIBRARY=name -DFOLDER=dir -DALLOWED=dirs -DFOLDERS=every library's dir -DSOURCE_ROOT=src
#   (lists joined by "|")
#   [-DSTAMP=file touched when the check passes]

# The library whose folder holds `path`: the deepest of `folders` that contains it ("" for none).
function(arvolin_layer_owner path folders out)
  set(owner "")
  set(owner_length 0)
  foreach(folder ${folders})
    string(LENGTH "${folder}/" length)
    string(SUBSTRING "${path}" 0 ${length} head)
    if(head STREQUAL "${folder}/" AND length GREATER owner_length)
      set(owner "${folder}")
      set(owner_length ${length})
    endif()
  endforeach()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  string(REPLACE "|" ";" ALLOWED "${ALLOWED}")
  string(REPLACE "|" ";" FOLDERS "${FOLDERS}")
  file(GLOB_RECURSE files "${FOLDER}/*.h" "${FOLDER}/*.cpp")
  list(SORT files)
  set(upward "")
  foreach(file ${files})
    arvolin_layer_owner("${file}" "${FOLDERS}" file_owner)
    if(NOT file_owner STREQUAL FOLDER)
      continue() # a nested library's file: checked with that library
    endif()
    get_filename_component(file_folder "${file}" DIRECTORY)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*" "\\1" included "${line}")
      string(REGEX MATCH "^[ \t]*#[ \t]*include[ \t]*<" angled "${line}")
      # Quoted includes are found beside the including file first, then under the source root; an
      # angled one only under the source root (the compiler's -I path).
      if(NOT angled AND EXISTS "${file_folder}/${included}")
        get_filename_component(target "${file_folder}/${included}" ABSOLUTE)
      elseif(EXISTS "${SOURCE_ROOT}/${included}")
        get_filename_component(target "${SOURCE_ROOT}/${included}" ABSOLUTE)
      else()
        continue() # not one of ours
      endif()
      arvolin_layer_owner("${target}" "${FOLDERS}" target_owner)
      if(target_owner AND NOT target_owner IN_LIST ALLOWED)
        file(RELATIVE_PATH shown "${SOURCE_ROOT}" "${file}")
        if(angled)
          set(written "<${included}>")
        else()
          set(written "\"${included}\"")
        endif()
        string(APPEND upward "\n  src/${shown} includes ${written}")
      endif()
    endforeach()
  endforeach()
  if(upward)
    message(FATAL_ERROR "${LIBRARY} may include only what it links; these point up a layer:${upward}")
  endif()
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
  return()
endif()

# Every static library defined below `directory`, recursively.
function(arvolin_layer_libraries directory out)
  set(found "")
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${target})
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    arvolin_layer_libraries("${subdirectory}" below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The libraries of `libraries` that `library` links, directly or through another.
function(arvolin_layer_below library libraries out)
  set(below "")
  set(pending ${library})
  while(pending)
    list(POP_FRONT pending current)
    get_target_property(links ${current} LINK_LIBRARIES)
    foreach(link ${links})
      # main_window names the optional subsystems as $<TARGET_NAME_IF_EXISTS:name>.
      string(REGEX REPLACE "^\\$<TARGET_NAME_IF_EXISTS:(.*)>$" "\\1" link "${link}")
      if(link IN_LIST libraries AND NOT link IN_LIST below)
        list(APPEND below ${link})
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} ${below} PARENT_SCOPE)
endfunction()

# Adds to every library whose folder is under `source_root` a check, run before it compiles, that
# refuses an include pointing up a layer.
function(arvolin_include_layers source_root)
  arvolin_layer_libraries("${PROJECT_SOURCE_DIR}" candidates)
  set(libraries "")
  set(folders "")
  foreach(library ${candidates})
    get_target_property(folder ${library} SOURCE_DIR)
    arvolin_layer_owner("${folder}" "${source_root}" under)
    if(under)
      list(APPEND libraries ${library})
      list(APPEND folders "${folder}")
    endif()
  endforeach()
  foreach(library ${libraries})
    get_target_property(folder ${library} SOURCE_DIR)
    arvolin_layer_below(${library} "${libraries}" below)
    set(allowed "${folder}")
    foreach(lower ${below})
      get_target_property(lower_folder ${lower} SOURCE_DIR)
      list(APPEND allowed "${lower_folder}")
    endforeach()
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*.h" "${folder}/*.cpp")
    set(stamp "${PROJECT_BINARY_DIR}/include_layers/${library}.stamp")
    # Lists travel to the script joined by "|", so each stays one -D value.
    string(REPLACE ";" "|" allowed_arg "${allowed}")
    string(REPLACE ";" "|" folders_arg "${folders}")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND ${CMAKE_COMMAND} -DLIBRARY=${library} "-DFOLDER=${folder}" "-DALLOWED=${allowed_arg}"
              "-DFOLDERS=${folders_arg}" "-DSOURCE_ROOT=${source_root}" "-DSTAMP=${stamp}"
              -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      DEPENDS ${files} "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      COMMENT "Checking that ${library} includes nothing above it"
      VERBATIM)
    add_custom_target(${library}_include_layers DEPENDS "${stamp}")
    add_dependencies(${library} ${library}_include_layers)
  endforeach()
endfunction()
