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

# tg_layout_library(<target> <folder>): an object library of every .cpp in a layout folder.
# Sources are globbed so that adding a file needs no build edit.
function(tg_layout_library target folder)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.c")
  if(NOT srcs)
    set(srcs "${CMAKE_SOURCE_DIR}/cmake/empty.cpp")
  endif()
  add_library(${target} OBJECT ${srcs})
  target_include_directories(${target} PUBLIC "${CMAKE_SOURCE_DIR}" "${TG_GENERATED_DIR}")
  target_link_libraries(${target} PUBLIC tg_deps PRIVATE tg_warnings)
endfunction()
