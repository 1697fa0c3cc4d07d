# dg_glob_sources(OUT GLOB...): the files matching the globs, re-checked at
# every build. Used only where one file is one program (tests, benchmarks,
# fuzz targets); libraries list their sources.
function(dg_glob_sources out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()
