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

# The title's tile picture, which the windows carry as their icon; it belongs in the game
# directory with the rest of the game files.
set(TG_STANDIN_ICON "${CMAKE_BINARY_DIR}/standin/X_IMAGEID_GAME.PNG")
add_custom_command(OUTPUT "${TG_STANDIN_ICON}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/standin"
  COMMAND tg_make_icon "${TG_STANDIN_ICON}"
  DEPENDS tg_make_icon
  COMMENT "Writing the stand-in title's icon")
add_custom_target(tg_standin_icon ALL DEPENDS "${TG_STANDIN_ICON}")

# The stand-in's XMA2 sound banks: seeded noise that the xma2 decoder turns into at least
# eight frames, so the audio scenes always get output.
set(TG_STANDIN_XMA_MONO "${CMAKE_BINARY_DIR}/standin/xma_mono.bank")
set(TG_STANDIN_XMA_STEREO "${CMAKE_BINARY_DIR}/standin/xma_stereo.bank")
# The mono bank comes with an audio mod beside the game directory that replaces every packet
# of it with a generated WAV.
set(TG_STANDIN_AUDIO_MODS "${CMAKE_BINARY_DIR}/assets/game_mods/ph2kit_audio")
add_custom_command(OUTPUT "${TG_STANDIN_XMA_MONO}" "${TG_STANDIN_AUDIO_MODS}/substitutions.txt"
                          "${TG_STANDIN_AUDIO_MODS}/standin_ramp.wav"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/standin"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TG_STANDIN_AUDIO_MODS}"
  COMMAND tg_xma_bank "${TG_STANDIN_XMA_MONO}" --packets 64 --channels 1 --rate-index 3
          --skip 5 1 --min-frames 8 --mods "${TG_STANDIN_AUDIO_MODS}"
  DEPENDS tg_xma_bank
  COMMENT "Writing the stand-in title's mono XMA bank")
add_custom_command(OUTPUT "${TG_STANDIN_XMA_STEREO}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/standin"
  COMMAND tg_xma_bank "${TG_STANDIN_XMA_STEREO}" --packets 96 --channels 2 --rate-index 2
          --min-frames 8
  DEPENDS tg_xma_bank
  COMMENT "Writing the stand-in title's stereo XMA bank")

# The game files the keyboard-prompt overlay is generated from, synthetic ones, and the
# keyboard-key chips beside the executable: the first run generates assets/game_kbm.
set(tg_standin_frontend "${CMAKE_BINARY_DIR}/standin/game_files/data/frontend")
set(tg_standin_frontend_files fecmn.tex ingame.big str_en.bcs str_fr.bcs str_ja.bcs)
set(tg_standin_frontend_paths "")
set(tg_standin_frontend_args "")
foreach(f IN LISTS tg_standin_frontend_files)
  list(APPEND tg_standin_frontend_paths "${tg_standin_frontend}/${f}")
  list(APPEND tg_standin_frontend_args --file "data/frontend/${f}" "${tg_standin_frontend}/${f}")
endforeach()
add_custom_command(
  OUTPUT ${tg_standin_frontend_paths} "${CMAKE_BINARY_DIR}/kbm_chips/a_button.dxt"
  COMMAND tg_make_game_files "${CMAKE_BINARY_DIR}/standin/game_files" "${CMAKE_BINARY_DIR}/kbm_chips"
  DEPENDS tg_make_game_files
  COMMENT "Writing the stand-in's front-end game files and keyboard chips"
  VERBATIM)

# The stand-in's shader archives and vertex-shader recipes: the archives go into the
# package as data/shaders/…, the recipes beside the program, so the first run with the
# renderer on prebuilds the shader cache from them.
set(tg_standin_shaders "${CMAKE_BINARY_DIR}/standin/shaders")
set(TG_STANDIN_PS_BIG "${tg_standin_shaders}/paleharborepilogue-ps.big")
set(TG_STANDIN_VS_BIG "${tg_standin_shaders}/paleharborepilogue-vs.big")
add_custom_command(
  OUTPUT "${TG_STANDIN_PS_BIG}" "${TG_STANDIN_VS_BIG}" "${tg_standin_shaders}/vs_recipes.bin"
         "${CMAKE_BINARY_DIR}/vs_recipes.bin"
  COMMAND tg_shader_fixtures archives "${tg_standin_shaders}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${tg_standin_shaders}/vs_recipes.bin"
          "${CMAKE_BINARY_DIR}/vs_recipes.bin"
  DEPENDS tg_shader_fixtures
  COMMENT "Writing the stand-in title's shader archives and recipes"
  VERBATIM)
# The shipped pre-warm seed beside the program: keys for the archives' shaders.
set(TG_STANDIN_PREWARM_KEYS "${CMAKE_BINARY_DIR}/prewarm.keys")
add_custom_command(
  OUTPUT "${TG_STANDIN_PREWARM_KEYS}"
  COMMAND tg_shader_fixtures keys "${TG_STANDIN_PREWARM_KEYS}"
  DEPENDS tg_shader_fixtures
  COMMENT "Writing the stand-in title's shipped pre-warm keys"
  VERBATIM)
add_custom_target(tg_standin_shaders ALL DEPENDS "${TG_STANDIN_PS_BIG}" "${TG_STANDIN_VS_BIG}"
                                                 "${CMAKE_BINARY_DIR}/vs_recipes.bin"
                                                 "${TG_STANDIN_PREWARM_KEYS}")
add_dependencies(tg_runtime tg_standin_shaders)

# The stand-in title ships as a console package, as the real one does: the first run of
# tg_runtime unpacks it into assets/game. Keep this after the rule of the stand-in's
# executable (target tg_standin_xex), which it packs when that target exists.
set(TG_STANDIN_PACKAGE "${CMAKE_BINARY_DIR}/assets/package/4D5307A2_standin")
if(TARGET tg_standin_xex)
  set(tg_standin_packed_xex "${CMAKE_BINARY_DIR}/standin/default.xex")
  set(tg_standin_xex_deps tg_standin_xex "${tg_standin_packed_xex}")
else()
  set(tg_standin_packed_xex "${CMAKE_BINARY_DIR}/standin/placeholder/default.xex")
  set(tg_standin_xex_deps "${tg_standin_packed_xex}")
  file(CONFIGURE OUTPUT "${tg_standin_packed_xex}"
       CONTENT "XEX2 placeholder: this tree has no writer of the stand-in title's executable yet.\n")
endif()
add_custom_command(
  OUTPUT "${TG_STANDIN_PACKAGE}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/assets/package"
  # A copy unpacked from the previous package is stale: drop its executable so that the next
  # run unpacks this one.
  COMMAND "${CMAKE_COMMAND}" -DGAME_XEX=${CMAKE_BINARY_DIR}/assets/game/default.xex
          -DPACKED_XEX=${CMAKE_BINARY_DIR}/standin/packed_default.xex
          -P "${CMAKE_SOURCE_DIR}/cmake/standin_package_refresh.cmake"
  COMMAND tg_stfs_pack --title-id 4D5307A2 --name "Pale Harbor 2: Tollgate (stand-in)"
          --scramble 1
          --file default.xex "${tg_standin_packed_xex}"
          --file X_IMAGEID_GAME.PNG "${TG_STANDIN_ICON}"
          --file data/standin/xma_mono.bank "${TG_STANDIN_XMA_MONO}"
          --file data/standin/xma_stereo.bank "${TG_STANDIN_XMA_STEREO}"
          ${tg_standin_frontend_args}
          --file data/shaders/paleharborepilogue-ps.big "${TG_STANDIN_PS_BIG}"
          --file data/shaders/paleharborepilogue-vs.big "${TG_STANDIN_VS_BIG}"
          --filler data/banks/bank0.bin 524288 1
          --filler data/banks/bank1.bin 393216 2
          --filler data/levels/harbor/tail.bin 200003 3
          --pattern data/standin/pattern.bin 196613
          --text data/standin/overlay_probe.txt SHIPPED
          --text data/standin/patched_only.txt SHIPPED
          --text data/standin/dir_shadow.txt SHIPPED
          --text data/standin/mods_case.txt SHIPPED
          - "${TG_STANDIN_PACKAGE}"
  COMMAND "${CMAKE_COMMAND}" -E copy "${tg_standin_packed_xex}"
          "${CMAKE_BINARY_DIR}/standin/packed_default.xex"
  DEPENDS tg_stfs_pack ${tg_standin_xex_deps} tg_standin_icon "${TG_STANDIN_ICON}"
          "${TG_STANDIN_XMA_MONO}" "${TG_STANDIN_XMA_STEREO}" ${tg_standin_frontend_paths}
          "${TG_STANDIN_PS_BIG}" "${TG_STANDIN_VS_BIG}"
          "${CMAKE_SOURCE_DIR}/cmake/standin_package_refresh.cmake"
  COMMENT "Packing the stand-in title into ${TG_STANDIN_PACKAGE}"
  VERBATIM)
add_custom_target(tg_standin_package DEPENDS "${TG_STANDIN_PACKAGE}")
add_dependencies(tg_runtime tg_standin_package)

# The overlay trees beside the game directory that the file-system scenes read: a mods
# tree (one file, one name in other letter case, one folder named like a shipped file)
# and a patched-assets tree, each with a file the package lacks, by which the title tells
# that the trees are there.
set(tg_standin_mods "${CMAKE_BINARY_DIR}/assets/game_mods/data/standin")
set(tg_standin_patched "${CMAKE_BINARY_DIR}/assets/game_patched/data/standin")
file(WRITE "${tg_standin_mods}/overlay_probe.txt" "MODS")
file(WRITE "${tg_standin_mods}/Mods_Case.TXT" "MODS")
file(MAKE_DIRECTORY "${tg_standin_mods}/dir_shadow.txt")
file(WRITE "${tg_standin_patched}/overlay_probe.txt" "PATCHED")
file(WRITE "${tg_standin_patched}/patched_only.txt" "PATCHED")
file(WRITE "${tg_standin_mods}/in_mods_tree.txt" "MODS")
file(WRITE "${tg_standin_patched}/in_patched_tree.txt" "PATCHED")

