#include "bench/model_bench.hpp"
#include "bench/runtime.hpp"

int main(int argc, char** argv) { return halcyte::bench_main(argc, argv, halcyte::unavailable_runtime_provider()); }
