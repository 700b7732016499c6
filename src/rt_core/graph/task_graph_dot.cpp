/*
 * Puts the path of a graph rendering into a model configuration when the environment asks for one.
 * If the switch is absent or not valid UTF-8, or the current directory is needed and cannot be
 * read, the configuration comes back as it was.
 */
#include "rt_core/graph/task_graph_dot.hpp"

#include <cstdlib>
#include <random>
#include <system_error>

#include "tracing/log.hpp"

namespace halcyte {
namespace {

// `extra` is how many continuation bytes the lead byte calls for, 9 marking a byte that cannot
// lead. A lone 0xC3 gives 0 + 1 >= 1 and is refused, so text[i + k] stays inside the text.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xe ? 2 : (c >> 3) == 0x1e ? 3 : 9;
    if (extra == 9 || i + extra >= text.size() + (extra == 0)) return extra == 0;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

ModelConfig write_dot_graph(ModelConfig config, const std::optional<std::string>& name) {
  const char* value = std::getenv("ENABLE_DOT_GRAPH");
  // An empty value, or "0", still switches this on.
  if (!value || !valid_utf8(value)) return config;
  if (name) {
    config.dot_graph_path = std::filesystem::path(*name + ".dot");
    return config;
  }
  std::error_code error;
  std::filesystem::path directory = std::filesystem::current_path(error);
  if (error) {
    HALCYTE_WARN("halcyte_rt_core::test_util", "No current directory: {}", error.message());
    return config;
  }
  static constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string file;
  for (int i = 0; i < 7; ++i) file += letters[pick(random)];
  config.dot_graph_path = directory / (file + ".dot");
  return config;
}

}  // namespace halcyte
