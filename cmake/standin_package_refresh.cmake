# cmake -DGAME_XEX=<unpacked default.xex> -DPACKED_XEX=<copy of the last packed one> -P ...
# Removes the unpacked title executable when it is the one the previous package held, so the
# next run unpacks the new package; a game the user put there is left alone.
if(EXISTS "${GAME_XEX}" AND EXISTS "${PACKED_XEX}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${GAME_XEX}" "${PACKED_XEX}"
                  RESULT_VARIABLE differs)
  if(differs EQUAL 0)
    file(REMOVE "${GAME_XEX}")
  endif()
endif()
