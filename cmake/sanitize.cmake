# AddressSanitizer and UndefinedBehaviorSanitizer for every target of the build.
# Included before any target is defined, so the directory-wide options reach all
# of them (the core, the binding layer, both addons, the native tests).
#
# Only clang is supported: the addon is loaded into a node that was not built
# with a sanitizer, so the runtime has to be preloaded (libclang_rt.asan), and
# that runtime must come from the same compiler that instrumented the code.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR
    "VANTRI_SANITIZE needs clang for C and C++ (found ${CMAKE_C_COMPILER_ID} / ${CMAKE_CXX_COMPILER_ID}). "
    "Configure a fresh build directory with CC=clang CXX=clang++, or run `npm run test:sanitize`.")
endif()

set(VANTRI_SANITIZE_FLAGS
  -fsanitize=address,undefined
  # A report must end the process: a finding that only prints is a finding nobody sees.
  -fno-sanitize-recover=all
  -fno-omit-frame-pointer
  -g)

add_compile_options(${VANTRI_SANITIZE_FLAGS})
add_link_options(${VANTRI_SANITIZE_FLAGS})
# ASan cannot see an index past the end of an array that is followed by more
# of the same record (the register images sit side by side); the standard
# library's own precondition checks can.
add_compile_definitions(_GLIBCXX_ASSERTIONS)
