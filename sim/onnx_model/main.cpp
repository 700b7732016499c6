// halcyte-sim-onnx-model OUTPUT: writes the demo ONNX model (demo_model.hpp).

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/onnx_model/demo_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: halcyte-sim-onnx-model OUTPUT.onnx\n");
    return 1;
  }
  const halcyte::EncodedBytes bytes = halcyte::sim::demo_onnx_model().encode();
  std::FILE* file = std::fopen(argv[1], "wb");
  bool ok = file != nullptr;
  // A short write counts as a failure, even if some bytes reached the file.
  if (ok) ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closing flushes buffered bytes, so a write error may show up only here. A file that was opened
  // is closed even when the write failed.
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "halcyte-sim-onnx-model: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
