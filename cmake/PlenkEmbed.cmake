# plenk_embed(<target> <symbol> <file>): links the bytes of <file> into <target> as
#   extern "C" const unsigned char <symbol>[]; extern "C" const unsigned char <symbol>_end[];
# The assembler reads the file (.incbin), which the compiler cache does not look into: ccache refuses such a source
# and it is compiled each time (a tenth of a second; no C++ is parsed). The generated source names the file's
# SHA-256, so no cache could serve an object for other bytes, and a file of this clone by its path from the build
# folder (where the compiles run), so the source is the same in every clone built the same way. A change of the
# file configures the build again.
function(plenk_embed target symbol file)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp)
  file(SHA256 ${file} sha)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(RELATIVE_PATH in_clone ${CMAKE_SOURCE_DIR} ${file})
  if(IS_ABSOLUTE "${in_clone}" OR in_clone MATCHES "^\\.\\./")
    set(where ${file})
  else()
    # Ninja compiles in the top build folder, the Makefiles in the target's folder.
    if(CMAKE_GENERATOR MATCHES "Ninja")
      file(RELATIVE_PATH where ${CMAKE_BINARY_DIR} ${file})
    else()
      file(RELATIVE_PATH where ${CMAKE_CURRENT_BINARY_DIR} ${file})
    endif()
  endif()
  file(WRITE ${out}.in
"// Generated: the bytes of ${where} (SHA-256 ${sha}).
__asm__(\".section .rodata\\n\"
        \".global ${symbol}\\n\"
        \".balign 16\\n\"
        \"${symbol}:\\n\"
        \".incbin \\\"${where}\\\"\\n\"
        \".global ${symbol}_end\\n\"
        \"${symbol}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
")
  configure_file(${out}.in ${out} COPYONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${out})
endfunction()
