/*
 * Hands the command line and the NPU runtime provider to bench_main.
 */
#include "bench/model_bench.hpp"
#include "bench/npu_runtime.hpp"

int main(int argc, char** argv) { return halcyte::bench_main(argc, argv, halcyte::npu_runtime_provider()); }
