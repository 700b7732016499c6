#pragma once
// How much host memory one run may hold, shared by every reader that sizes
// a buffer from outside data before it can check the data itself.

#include <cstdint>

namespace halcyte {

// What one run may hold in host memory: an eighth of the machine's physical
// memory (1 GiB where the system does not say). A run holds each of its host
// buffers about twice at most (a result and its copy, an output and the
// buffer that takes its place), and the slots of a model run side by side.
// Read once per process.
std::uint64_t host_memory_bound();

}  // namespace halcyte
