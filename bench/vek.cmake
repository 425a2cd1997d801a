# Benchmarks of the foundation library: they link it beside the glob's benchmark and platwin.
target_link_libraries(vek_error_bench PRIVATE VekUtility orvatl)
target_link_libraries(vek_path_bench PRIVATE VekUtility orvatl)
target_link_libraries(vek_log_bench PRIVATE VekUtility orvatl)
# The EXIF reader: its photo is made with libjpeg, its EXIF block by the tests' sample builder.
pkg_check_modules(VEK_EXIF_BENCH_JPEG REQUIRED IMPORTED_TARGET libjpeg)
target_link_libraries(vek_exif_bench PRIVATE VekUtility orvatl PkgConfig::VEK_EXIF_BENCH_JPEG)
target_include_directories(vek_exif_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz)
