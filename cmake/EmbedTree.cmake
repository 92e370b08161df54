# kelvara_embed_tree(<target> <folder> <namespace> <function>)
#
# Compiles every file below <folder> into <target> as a generated source
# that defines `std::span<const EmbeddedFile> <namespace>::<function>()`:
# one entry per file, sorted by its slash path relative to <folder>. The
# namespace must declare `struct EmbeddedFile { std::string_view path;
# std::string_view data; };` and the function in a header that the generated
# source includes as <header> (set KELVARA_EMBED_HEADER before the call).
# Nothing reads the source tree at run time.
set(KELVARA_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_tree_script.cmake)

function(kelvara_embed_tree target folder namespace function)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${folder}/*)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${function}_embedded.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DOUT=${out} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -DHEADER=${KELVARA_EMBED_HEADER} -P ${KELVARA_EMBED_SCRIPT}
    DEPENDS ${files} ${KELVARA_EMBED_SCRIPT}
    COMMENT "Embedding ${folder}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
