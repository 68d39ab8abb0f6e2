# Runs the include check over a small tree of three layers (low, high, and low/nested, a library
# of its own inside low's folder): one include a case, and whether the check lets it through.
cmake_minimum_required(VERSION 3.25)
set(root "${WORK_DIR}/include_layers_test")
file(REMOVE_RECURSE "${root}")
file(WRITE "${root}/src/low/low.h" "#pragma once\n")
file(WRITE "${root}/src/low/nested/nested.h" "#pragma once\n")
file(WRITE "${root}/src/high/high.h" "#pragma once\n")

# library | file | its include | passes
set(cases
  "high|high/user.cpp|low/low.h|yes"
  "high|high/user.cpp|high.h|yes"
  "high|high/user.cpp|<vector> and \"not/ours.h\"|yes"
  "low|low/user.h|high/high.h|no"
  "low|low/user.cpp|../high/high.h|no"
  "low|low/user.cpp|<high/high.h>|no"
  "high|high/user.cpp|<low/low.h>|yes"
  "low|low/user.h|low/nested/nested.h|no"
  "nested|low/nested/user.h|low/low.h|yes")
set(failures "")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 library)
  list(GET case 1 file)
  list(GET case 2 included)
  list(GET case 3 passes)
  if(included MATCHES "^<vector>")
    set(written "<vector>\n#include \"not/ours.h\"")
  elseif(included MATCHES "^<")
    set(written "${included}")
  else()
    set(written "\"${included}\"")
  endif()
  set(text "#include ${written}\n")
  file(WRITE "${root}/src/${file}" "${text}")
  set(folder "${root}/src/${library}")
  set(allowed "${folder}")
  if(library STREQUAL "high")
    set(allowed "${folder}|${root}/src/low")
  elseif(library STREQUAL "nested")
    set(folder "${root}/src/low/nested")
    set(allowed "${folder}|${root}/src/low")
  endif()
  set(stamp "${root}/stamp")
  file(REMOVE "${stamp}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=${library} "-DFOLDER=${folder}" "-DALLOWED=${allowed}"
            "-DFOLDERS=${root}/src/low|${root}/src/high|${root}/src/low/nested"
            "-DSOURCE_ROOT=${root}/src" "-DSTAMP=${stamp}" -P "${CHECK}"
    RESULT_VARIABLE result ERROR_VARIABLE output OUTPUT_QUIET)
  file(REMOVE "${root}/src/${file}")
  set(shown "${library}: src/${file} includes ${included}")
  if(passes STREQUAL "yes")
    if(NOT result EQUAL 0 OR NOT EXISTS "${stamp}")
      string(APPEND failures "\n${shown}: refused, should pass:\n${output}")
    endif()
  elseif(result EQUAL 0 OR EXISTS "${stamp}")
    string(APPEND failures "\n${shown}: passed, should be refused")
  elseif(NOT output MATCHES "${library} may include only what it links" OR
         NOT output MATCHES "src/${file} includes ${written}")
    string(APPEND failures "\n${shown}: refused without naming the include:\n${output}")
  endif()
endforeach()
file(REMOVE_RECURSE "${root}")
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
