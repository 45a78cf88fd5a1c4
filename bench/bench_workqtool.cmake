quarn_benchmark(bench_workqtool common_identity testutil)
if(TARGET workq AND TARGET workqtool)
  add_dependencies(bench_workqtool workq workqtool)
  target_compile_definitions(bench_workqtool PRIVATE WORKQ_BINARY="$<TARGET_FILE:workq>"
                             WORKQTOOL_BINARY="$<TARGET_FILE:workqtool>")
endif()
