# Benchmarks of the media platform's libraries: each reaches its module through COM after
# registering it by path.
if(TARGET items_bench AND TARGET orv_items)
  target_link_libraries(items_bench PRIVATE orv_platform_headers)
  add_dependencies(items_bench orv_items)
  target_compile_definitions(items_bench PRIVATE ORV_ITEMS_MODULE="$<TARGET_FILE:orv_items>")
endif()
if(TARGET events_bench AND TARGET orv_events)
  target_link_libraries(events_bench PRIVATE orv_platform_headers)
  add_dependencies(events_bench orv_events)
  target_compile_definitions(events_bench PRIVATE ORV_EVENTS_MODULE="$<TARGET_FILE:orv_events>")
endif()
if(TARGET datastore_bench AND TARGET orv_datastore)
  target_link_libraries(datastore_bench PRIVATE orv_platform_headers)
  add_dependencies(datastore_bench orv_datastore orv_items orv_events)
  target_compile_definitions(datastore_bench PRIVATE ORV_DATASTORE_MODULE="$<TARGET_FILE:orv_datastore>"
    ORV_ITEMS_MODULE="$<TARGET_FILE:orv_items>" ORV_EVENTS_MODULE="$<TARGET_FILE:orv_events>")
endif()
