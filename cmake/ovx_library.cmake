# ovx_library(<target> <dir> [libs...]): a static library from every .cpp under <dir>/src,
# public headers under <dir>/include.
function(ovx_library name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${dir}/include PRIVATE ${dir}/src)
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()
