# The resource and event-log tests' build pieces: the test module with embedded resources, a
# resource table in the test executable itself (the GetModuleHandleW(NULL) path), and the paths of
# the module and of the orveventlog tool. Include after test_win is defined.
if(TARGET test_win)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/resmodule ${CMAKE_CURRENT_BINARY_DIR}/resmodule)
  orv_add_resources(test_win TYPE EXE NAME 1 TEXT "the test executable's own table")
  add_dependencies(test_win orv_test_resmodule orveventlog)
  target_compile_definitions(test_win PRIVATE
    ORV_TEST_RESMODULE="$<TARGET_FILE:orv_test_resmodule>"
    ORV_TEST_RESMODULE_DIR="${CMAKE_CURRENT_LIST_DIR}/resmodule"
    ORV_EVENTLOG_TOOL="$<TARGET_FILE:orveventlog>")
endif()
