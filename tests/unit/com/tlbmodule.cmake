# The type-library tests' build pieces: the two test modules of tlbmodule/ and their paths for
# typelib_test.cpp (which skips the module tests without them). Include after test_com is defined.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/tlbmodule ${CMAKE_CURRENT_BINARY_DIR}/tlbmodule)
add_dependencies(test_com orv_test_tlbmodule orv_test_tlbbad)
target_compile_definitions(test_com PRIVATE
  ORV_TEST_TLBMODULE="$<TARGET_FILE:orv_test_tlbmodule>"
  ORV_TEST_TLBBAD="$<TARGET_FILE:orv_test_tlbbad>")
