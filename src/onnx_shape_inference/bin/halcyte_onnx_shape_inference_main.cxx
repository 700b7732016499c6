// The helper program that runs the ONNX library's shape inference for the
// runtime, one model per process (see onnx_shape_inference/infer.hpp).

#include <unistd.h>

#include "onnx_shape_inference/infer.hpp"

// Ends without the exit-time work of the process: the reply is out, and the
// library's leftovers die with it.
int main() { ::_exit(halcyte::shape_inference::helper_main()); }
