# The stand-in title's assets under the build tree.

# The title's tile picture, which the windows carry as their icon; it belongs in the game
# directory with the rest of the game files.
set(TG_STANDIN_ICON "${CMAKE_BINARY_DIR}/standin/X_IMAGEID_GAME.PNG")
add_custom_command(OUTPUT "${TG_STANDIN_ICON}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/standin"
  COMMAND tg_make_icon "${TG_STANDIN_ICON}"
  DEPENDS tg_make_icon
  COMMENT "Writing the stand-in title's icon")
add_custom_target(tg_standin_icon ALL DEPENDS "${TG_STANDIN_ICON}")
