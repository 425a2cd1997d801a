# Benchmarks of the foundation library: they link it beside the glob's benchmark and platwin.
target_link_libraries(vek_error_bench PRIVATE VekUtility orvatl)
target_link_libraries(vek_path_bench PRIVATE VekUtility orvatl)
target_link_libraries(vek_log_bench PRIVATE VekUtility orvatl)
