target_link_libraries(atl_bench PRIVATE orvatl)
