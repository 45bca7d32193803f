# Shared build settings and helpers.

add_library(tg_warnings INTERFACE)
target_compile_options(tg_warnings INTERFACE
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

# Fuzz builds instrument every object for coverage, so the fuzzers are guided through the
# parsers themselves, not only through their own entry files.
if(TG_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(TG_SANITIZE)
  add_compile_options(-fsanitize=${TG_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${TG_SANITIZE})
endif()

# tg_layers(<file>): one object library for each folder of the layer list, made of that
# folder's own .cpp files (its subfolders are libraries of their own), linked to the
# libraries of the folders it may include. Sources are globbed so that adding a file needs
# no build edit. TG_LAYER_LIBS lists the libraries in layer order.
function(tg_layers file)
  file(STRINGS "${file}" lines REGEX "^[a-z]")
  set(libs "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields folder target)
    set(TG_LAYER_${folder} "${target}")
    if(target STREQUAL "-")
      continue()
    endif()
    set(dir "${CMAKE_SOURCE_DIR}/${folder}")
    if(folder STREQUAL "generated")
      set(dir "${TG_GENERATED_DIR}")
    endif()
    file(GLOB srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
    if(NOT srcs)
      set(srcs "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
    endif()
    add_library(${target} OBJECT ${srcs})
    target_link_libraries(${target} PUBLIC tg_deps PRIVATE tg_warnings)
    if(folder STREQUAL "generated")
      # The recompiler's files include their siblings by bare name.
      target_include_directories(${target} PRIVATE "${TG_GENERATED_DIR}")
    endif()
    foreach(dep IN LISTS fields)
      if(NOT TG_LAYER_${dep} OR TG_LAYER_${dep} STREQUAL "-")
        message(FATAL_ERROR "${file}: ${folder} names ${dep}, which is not listed above it")
      endif()
      target_link_libraries(${target} PUBLIC ${TG_LAYER_${dep}})
    endforeach()
    list(APPEND libs ${target})
  endforeach()
  set(TG_LAYER_LIBS "${libs}" PARENT_SCOPE)
endfunction()
