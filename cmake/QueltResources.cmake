# quelt_embed_resources(<target> MANIFEST <file> [DEPENDS files...])
# Compiles the resource manifest with quelt_rescomp into a source that puts
# the resource blob into the module's ".qwres" section and registers it when
# the module loads, and adds that source to <target>.
function(quelt_embed_resources target)
  cmake_parse_arguments(ARG "" "MANIFEST" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND quelt_rescomp ${ARG_MANIFEST} ${out}
    DEPENDS quelt_rescomp ${ARG_MANIFEST} ${ARG_DEPENDS}
    COMMENT "Embedding resources of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  target_link_libraries(${target} PRIVATE quelt_win32)
endfunction()
