# The tool windows' child programs draw from a copy of the view: their sources must compile
# without the player's headers (app/player), which would drag in the whole player.
cmake_minimum_required(VERSION 3.25)
set(children
  app/visualizer_settings/visualizer_settings_child.cpp
  app/live_staff/live_staff_window_child.cpp)
set(failures "")
foreach(child ${children})
  # -MG: headers outside the project (SDL, Cairo) need not be found to list ours.
  execute_process(COMMAND ${COMPILER} -std=c++20 -MM -MG -I${SOURCE_ROOT} ${SOURCE_ROOT}/${child}
                  RESULT_VARIABLE result OUTPUT_VARIABLE depends ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    string(APPEND failures "\n  ${child}: the compiler could not list its includes: ${errors}")
    continue()
  endif()
  string(REGEX MATCHALL "app/player/[^ \\\\\n]+" player_headers "${depends}")
  if(player_headers)
    list(REMOVE_DUPLICATES player_headers)
    string(APPEND failures "\n  ${child} includes ${player_headers}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "a tool window's child includes the player:${failures}")
endif()
