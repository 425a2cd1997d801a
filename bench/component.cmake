# The image plug-in's driver reaches the component through COM after registering it, and the item
# library, by path.
if(TARGET thumbnail_bench AND TARGET OrvThumbnailService AND TARGET orv_items)
  target_link_libraries(thumbnail_bench PRIVATE orv_platform_headers Threads::Threads)
  target_include_directories(thumbnail_bench PRIVATE ${PROJECT_SOURCE_DIR}/OrvThumbnailService)
  add_dependencies(thumbnail_bench OrvThumbnailService orv_items)
  target_compile_definitions(thumbnail_bench PRIVATE
    ORV_COMPONENT_MODULE="$<TARGET_FILE:OrvThumbnailService>"
    ORV_ITEMS_MODULE="$<TARGET_FILE:orv_items>")
endif()
# The generator's driver: the component, the item, event and data-store libraries, all by path.
if(TARGET generator_bench AND TARGET OrvThumbnailService AND TARGET orv_items AND TARGET orv_events
   AND TARGET orv_datastore)
  target_link_libraries(generator_bench PRIVATE orv_platform_headers Threads::Threads)
  target_include_directories(generator_bench PRIVATE ${PROJECT_SOURCE_DIR}/OrvThumbnailService ${PROJECT_SOURCE_DIR})
  add_dependencies(generator_bench OrvThumbnailService orv_items orv_events orv_datastore)
  target_compile_definitions(generator_bench PRIVATE
    ORV_COMPONENT_MODULE="$<TARGET_FILE:OrvThumbnailService>"
    ORV_ITEMS_MODULE="$<TARGET_FILE:orv_items>"
    ORV_EVENTS_MODULE="$<TARGET_FILE:orv_events>"
    ORV_DATASTORE_MODULE="$<TARGET_FILE:orv_datastore>")
endif()
# The service answering from its store: the platform's libraries and the component, registered by
# the driver into a private registry, reached through COM.
if(TARGET service_bench AND TARGET OrvThumbnailService AND TARGET orv_items AND TARGET orv_events
   AND TARGET orv_datastore AND TARGET orv_server AND TARGET orv_itemplugins)
  target_link_libraries(service_bench PRIVATE orv_platform_headers Threads::Threads)
  target_include_directories(service_bench PRIVATE ${PROJECT_SOURCE_DIR}/OrvThumbnailService)
  add_dependencies(service_bench OrvThumbnailService orv_items orv_events orv_datastore orv_server orv_itemplugins)
  target_compile_definitions(service_bench PRIVATE
    ORV_COMPONENT_MODULE="$<TARGET_FILE:OrvThumbnailService>"
    ORV_ITEMS_MODULE="$<TARGET_FILE:orv_items>"
    ORV_EVENTS_MODULE="$<TARGET_FILE:orv_events>"
    ORV_DATASTORE_MODULE="$<TARGET_FILE:orv_datastore>"
    ORV_SERVER_MODULE="$<TARGET_FILE:orv_server>"
    ORV_ITEMPLUGINS_MODULE="$<TARGET_FILE:orv_itemplugins>")
endif()
