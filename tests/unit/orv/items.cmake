# The item library's tests reach OrvItemsLib.so through COM after registering it by path.
if(TARGET test_orv AND TARGET orv_items)
  add_dependencies(test_orv orv_items)
  target_compile_definitions(test_orv PRIVATE ORV_ITEMS_MODULE="$<TARGET_FILE:orv_items>")
endif()
