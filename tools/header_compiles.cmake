# Gives each header of src/<folder>/ a compile of its own, owned by its module: a generated source
# that includes the header alone, in an object library `<target>_headers` built with the module's
# flags. The compile proves the header self-contained, and its dependency list is the header's
# own, so the layer check judges what the header opens, not only what the sources that include it
# open. (The check reads a source generated outside the tree as the first project file it opens.)
# The shell's headers are compiled the same way, owned by the shell's library; a header that
# declares a Qt object compiles without its moc file, so these compiles run no moc.
function(mirvek_header_compiles target source_root folder)
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${source_root}/src ${source_root}/src/${folder}/*.h)
  if(NOT headers)
    return()
  endif()
  set(sources)
  foreach(h ${headers})
    set(out ${CMAKE_BINARY_DIR}/header_compiles/${h}.cpp)
    set(text "#include \"${h}\"\n")
    # Written only when it changes, so a configure does not rebuild every header.
    if(EXISTS ${out})
      file(READ ${out} old)
    else()
      set(old "")
    endif()
    if(NOT old STREQUAL text)
      file(WRITE ${out} "${text}")
    endif()
    list(APPEND sources ${out})
  endforeach()
  add_library(${target}_headers OBJECT ${sources})
  set_target_properties(${target}_headers PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  target_link_libraries(${target}_headers PRIVATE ${target})
  # Never batched with others: each compile must see its header alone, or a missing include hides
  # behind the header compiled before it.
  set_target_properties(${target}_headers PROPERTIES UNITY_BUILD OFF)
  # Only the build that judges the headers compiles them; the sanitizer and scalar builds would
  # compile the same text again for nothing.
  if(DEFINED MIRVEK_HEADER_COMPILES AND NOT MIRVEK_HEADER_COMPILES)
    set_target_properties(${target}_headers PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
