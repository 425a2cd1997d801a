# The server library's tests: the module is built before test_orv, which gets its path.
if(TARGET test_orv AND TARGET orv_server)
  add_dependencies(test_orv orv_server)
  target_compile_definitions(test_orv PRIVATE ORV_SERVER_MODULE="$<TARGET_FILE:orv_server>")
endif()
