# The stand-in title's assets under the build tree.

# The stand-in title's executable, in the normal (LZX) form so that every boot runs the
# SHA-1 block chain and the decoder.
set(TG_STANDIN_XEX "${CMAKE_BINARY_DIR}/standin/default.xex")
add_custom_command(
  OUTPUT "${TG_STANDIN_XEX}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/standin"
  COMMAND xex_writer "${TG_STANDIN_XEX}" normal
  DEPENDS xex_writer
  COMMENT "Writing the stand-in title's default.xex"
  VERBATIM)
add_custom_target(tg_standin_xex DEPENDS "${TG_STANDIN_XEX}")
add_dependencies(tg_runtime tg_standin_xex)

# Until the package carries it, the game directory gets a plain copy.
set(TG_STANDIN_GAME_XEX "${CMAKE_BINARY_DIR}/assets/game/default.xex")
add_custom_command(
  OUTPUT "${TG_STANDIN_GAME_XEX}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${TG_STANDIN_XEX}" "${TG_STANDIN_GAME_XEX}"
  DEPENDS tg_standin_xex "${TG_STANDIN_XEX}"
  VERBATIM)
add_custom_target(tg_standin_game_copy DEPENDS "${TG_STANDIN_GAME_XEX}")
add_dependencies(tg_runtime tg_standin_game_copy)
