# The resource test's fixture module and where test_vek finds it. Include after test_vek is
# defined (orv_add_test_dir).
if(TARGET test_vek)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/resmodule ${CMAKE_CURRENT_BINARY_DIR}/resmodule)
  add_dependencies(test_vek orv_test_vek_resmodule)
  target_compile_definitions(test_vek PRIVATE
    ORV_TEST_VEK_RESMODULE="$<TARGET_FILE:orv_test_vek_resmodule>"
    ORV_TEST_VEK_RESMODULE_DIR="${CMAKE_CURRENT_LIST_DIR}/resmodule")
endif()
