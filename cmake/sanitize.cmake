# The sanitizer build (OVX_SANITIZE=ON, its own build directory, see `make test-sanitize`):
# every target is built with AddressSanitizer and UndefinedBehaviorSanitizer, and any report
# ends the process, so a finding fails the test that caused it. With clang, the code also gets
# libFuzzer's coverage hooks and the fuzz targets under fuzz/ are built in the same tree.
#
# Included before the packages are found: the TOML library is switched to its header-only
# form here, so that its parser is compiled with our flags and instrumented too (the Debian
# build of it is not).

set(OVX_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(OVX_FUZZ ON)
  # Coverage feedback for the fuzz targets, which link this same code. clang 14 cannot emit
  # the function-type check's prologue data beside the coverage counters ("Cannot represent a
  # difference across sections"), so that one check of the undefined group is left out.
  list(APPEND OVX_SANITIZE_FLAGS -fno-sanitize=function)
  # Single checks left out of named third-party header code, each with its reason. The list
  # is named relative to the build directory (where Ninja runs the compiler): an absolute path
  # in the flags would differ between checkouts and defeat ccache, which does not rewrite it.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/sanitize_ignorelist.txt
                 ${CMAKE_BINARY_DIR}/sanitize_ignorelist.txt COPYONLY)
  list(APPEND OVX_SANITIZE_FLAGS -fsanitize-ignorelist=sanitize_ignorelist.txt)
  set(OVX_SANITIZE_COMPILE_FLAGS ${OVX_SANITIZE_FLAGS} -fsanitize=fuzzer-no-link)
  # Mutex-guarded state is annotated (ovx/thread_annotations.h); a member touched without its
  # mutex fails this build.
  add_compile_options(-Wthread-safety -Werror=thread-safety)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    # The vector files ask for AVX2 with `#pragma GCC target` below their includes, which
    # clang does not honour; this build then assumes AVX2 everywhere (it is a test build for
    # the CI machine, not one to ship).
    add_compile_options(-mavx2 -Wno-unknown-pragmas)
  endif()
else()
  set(OVX_FUZZ OFF)
  set(OVX_SANITIZE_COMPILE_FLAGS ${OVX_SANITIZE_FLAGS})
endif()

# A target with the property OVX_UNINSTRUMENTED set is built without the sanitizers: code
# that is loaded into programs built without them (the OpenSSL provider module, which the
# stock openssl program loads in the tests) cannot carry them.
set(instrumented "$<NOT:$<BOOL:$<TARGET_PROPERTY:OVX_UNINSTRUMENTED>>>")
add_compile_options("$<${instrumented}:${OVX_SANITIZE_COMPILE_FLAGS}>")
add_link_options("$<${instrumented}:${OVX_SANITIZE_FLAGS}>")
# Tests whose figures mean nothing under the sanitizers (resident memory bounds) skip them.
add_compile_definitions("$<${instrumented}:OVX_SANITIZE=1>")

# -O1 keeps the stack traces exact and the tests quick; no NDEBUG, so that every assertion
# (ours and the libraries' header code) is checked as well.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g" CACHE STRING "" FORCE)

# toml++ compiled into our code (header-only) instead of the shared library.
find_path(OVX_TOMLPP_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${OVX_TOMLPP_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)
