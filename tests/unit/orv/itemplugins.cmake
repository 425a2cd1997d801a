# The item-plugin library's tests: the module's path, and the libraries that make and inspect the
# fixtures (TagLib, libjpeg, libpng).
if(TARGET test_orv AND TARGET orv_itemplugins)
  pkg_check_modules(ORV_ITEMPLUGINS_TEST REQUIRED IMPORTED_TARGET taglib libjpeg libpng)
  add_dependencies(test_orv orv_itemplugins)
  target_compile_definitions(test_orv PRIVATE ORV_ITEMPLUGINS_MODULE="$<TARGET_FILE:orv_itemplugins>")
  target_link_libraries(test_orv PRIVATE PkgConfig::ORV_ITEMPLUGINS_TEST ${CMAKE_DL_LIBS})
endif()
