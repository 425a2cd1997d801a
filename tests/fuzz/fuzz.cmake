# Hooks the fuzzer into a build of the whole tree without changing its top-level list file:
# scripts/fuzz.sh passes this file as CMAKE_PROJECT_OrvThumbnail_INCLUDE, so it runs right after
# the top-level project() and, once every library target exists, takes in tests/fuzz's targets.
option(ORV_FUZZ "Build the EXIF reader's libFuzzer target (clang)" OFF)
if(ORV_FUZZ)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include ${CMAKE_SOURCE_DIR}/tests/fuzz/CMakeLists.txt)
endif()
