# The imaging library's benchmark: its photos are made with libjpeg, which also gives the floor.
if(TARGET imaging_bench AND TARGET platimaging)
  pkg_check_modules(IMAGING_BENCH_JPEG REQUIRED IMPORTED_TARGET libjpeg)
  target_link_libraries(imaging_bench PRIVATE platimaging PkgConfig::IMAGING_BENCH_JPEG)
endif()
