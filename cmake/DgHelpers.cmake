# dg_add_library(NAME GLOB...): a static library from the files matching the
# globs; while a directory is still empty an empty stub keeps the build working.
function(dg_glob_sources out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

function(dg_ensure_sources var name)
  if(NOT ${var})
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_stub} "// no sources yet\n")
    set(${var} ${_stub} PARENT_SCOPE)
  endif()
endfunction()
