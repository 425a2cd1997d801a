# The event library's tests: the module is built before test_orv, which gets its path.
if(TARGET test_orv AND TARGET orv_events)
  add_dependencies(test_orv orv_events)
  target_compile_definitions(test_orv PRIVATE ORV_EVENTS_MODULE="$<TARGET_FILE:orv_events>")
endif()
