# The data-store library's tests: its module, and the item and event modules it works with, are
# built before test_orv, which gets their paths.
if(TARGET test_orv AND TARGET orv_datastore)
  add_dependencies(test_orv orv_datastore orv_items orv_events)
  target_compile_definitions(test_orv PRIVATE ORV_DATASTORE_MODULE="$<TARGET_FILE:orv_datastore>")
  pkg_check_modules(ORV_DATASTORE_TEST_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
  target_link_libraries(test_orv PRIVATE PkgConfig::ORV_DATASTORE_TEST_SQLITE ${CMAKE_DL_LIBS})
endif()
