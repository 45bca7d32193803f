# The renderer's built-in shaders: GLSL compiled at build time, validated and embedded.
find_program(TG_GLSLANG glslangValidator REQUIRED)
find_program(TG_SPIRV_VAL spirv-val REQUIRED)

# An optional fourth argument names the module's entry point (the GLSL source keeps main).
function(tg_builtin_shader target source symbol)
  get_filename_component(base "${source}" NAME)
  set(spv "${CMAKE_BINARY_DIR}/shaders/${base}.spv")
  set(cpp "${CMAKE_BINARY_DIR}/shaders/${base}.cpp")
  set(entry)
  if(ARGC GREATER 3)
    set(entry -e "${ARGV3}" --source-entrypoint main)
  endif()
  add_custom_command(OUTPUT "${spv}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/shaders"
    COMMAND "${TG_GLSLANG}" --quiet --target-env vulkan1.1 ${entry} -o "${spv}" "${source}"
    COMMAND "${TG_SPIRV_VAL}" --target-env vulkan1.1 "${spv}"
    DEPENDS "${source}" VERBATIM)
  add_custom_command(OUTPUT "${cpp}"
    COMMAND "${CMAKE_COMMAND}" -DIN=${spv} -DOUT=${cpp} -DNAME=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake"
    DEPENDS "${spv}" "${CMAKE_SOURCE_DIR}/cmake/embed_spirv.cmake" VERBATIM)
  target_sources(${target} PRIVATE "${cpp}")
endfunction()

set(dir "${CMAKE_SOURCE_DIR}/runtime/gpu/vulkan/shaders")
tg_builtin_shader(tg_gpu_vulkan "${dir}/draw_id.frag" kDrawIdFragSpv)
tg_builtin_shader(tg_gpu_vulkan "${dir}/null.frag" kNullFragSpv)
tg_builtin_shader(tg_gpu_vulkan "${dir}/gamma_ramp.vert" kGammaRampVsSpv VsMain)
tg_builtin_shader(tg_gpu_vulkan "${dir}/gamma_ramp.frag" kGammaRampPsSpv PsMain)

# The common header of translated shaders, embedded as text.
set(src "${CMAKE_SOURCE_DIR}/runtime/shader/shader_common.hlsl")
set(cpp "${CMAKE_BINARY_DIR}/shaders/shader_common_hlsl.cpp")
add_custom_command(OUTPUT "${cpp}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/shaders"
  COMMAND "${CMAKE_COMMAND}" -DIN=${src} -DOUT=${cpp} -DNAME=g_rvShaderCommonH
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake"
  DEPENDS "${src}" "${CMAKE_SOURCE_DIR}/cmake/embed_text.cmake" VERBATIM)
target_sources(tg_shader PRIVATE "${cpp}")

# The overlay's ImGui renderer.
set(dir "${CMAKE_SOURCE_DIR}/overlay/shaders")
tg_builtin_shader(tg_overlay "${dir}/overlay.vert" kOverlayVertSpv)
tg_builtin_shader(tg_overlay "${dir}/overlay.frag" kOverlayFragSpv)
