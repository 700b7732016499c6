// Bounded, seeded mutations of YAML texts through both readers of YAML: the
// NPU configuration reader must end every one with a record or a
// ConfigError, the compiler configuration reader with a value or a
// CompilerConfigError, and a value it gives must survive what the run does
// with it (a deep copy into the session, YAML text for the compiler bridge).
// A watchdog ends the program on a case that runs past its time or memory.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.hpp"
#include "base/temp_dir.hpp"
#include "bench/config.hpp"
#include "npu_config/builtin.hpp"
#include "npu_config/config.hpp"
#include "tests/fuzz/mutation_guard.hpp"

namespace halcyte {
namespace {

constexpr auto CASE_TIME = std::chrono::seconds(5);
constexpr std::uint64_t CASE_MEMORY = std::uint64_t{512} << 20;
constexpr int CASES_PER_TEXT = 300;
constexpr std::uint64_t SEED = 20261217;

// YAML's punctuation weighs heavily among inserted characters: faults of a
// YAML parser hide in its structure, not in the letters of a key.
std::string mutate(std::string text, std::mt19937_64& rng) {
  static constexpr std::string_view STRUCTURE = ",:-?[]{}&*!|>'\"%@`#~ \t\n";
  const auto pick = [&rng](std::size_t n) {
    return n == 0 ? std::size_t{0} : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int s = 0; s < steps; ++s) {
    const std::size_t at = pick(text.size() + 1);
    switch (pick(5)) {
      case 0: text.insert(at, 1, STRUCTURE[pick(STRUCTURE.size())]); break;
      case 1:
        if (at < text.size()) text[at] = STRUCTURE[pick(STRUCTURE.size())];
        break;
      case 2:
        if (at < text.size()) text.erase(at, 1 + pick(8));
        break;
      case 3:
        if (at < text.size()) text[at] = static_cast<char>(pick(256));
        break;
      default: {
        const std::size_t from = pick(text.size() + 1);
        text.insert(at, text.substr(from, 1 + pick(32)));
      }
    }
  }
  return text;
}

std::vector<std::string> npu_config_texts() {
  std::vector<std::string> texts;
  for (const BuiltinConfigText& builtin : builtin_config_texts()) texts.emplace_back(builtin.text);
  for (const auto& entry : std::filesystem::directory_iterator(std::string(HALCYTE_TEST_DATA_DIR) + "/configs")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    texts.push_back(bytes.str());
  }
  return texts;
}

// Compiler configurations have no schema: every YAML construct is fair.
std::vector<std::string> compiler_config_texts() {
  return {
      "optimize: true\nlevels: [1, 2, 3]\npasses:\n  - name: fuse\n    enabled: yes\n  - {name: tile, size: 0x40}\n",
      "base: &base {a: 1, b: [x, y]}\nderived:\n  <<: *base\n  c: !!str 3\nlist: [*base, *base]\n",
      "text: |\n  two\n  lines\nfolded: >\n  one\n  line\nquoted: \"a\\tb\"\nsingle: 'it''s'\n",
      "%YAML 1.2\n---\n? complex key\n: value\n~: null\n",
      "[1, [2, [3, [4, {five: 5}]]]]\n",
      // yaml-cpp's all-documents loader allocates on this one without end.
      "  ,",
  };
}

struct Outcomes {
  int read = 0;
  int refused = 0;
};

TEST(YamlMutation, NpuConfigTextsGiveARecordOrAConfigError) {
  const std::vector<std::string> texts = npu_config_texts();
  ASSERT_GE(texts.size(), 12u);
  testing::MutationWatchdog watchdog(CASE_TIME, CASE_MEMORY);
  std::mt19937_64 rng(SEED);
  Outcomes outcomes;
  for (const std::string& original : texts) {
    for (int c = 0; c < CASES_PER_TEXT; ++c) {
      const std::string input = mutate(original, rng);
      watchdog.arm([&input] { return input; });
      try {
        (void)config_from_yaml_text(input);
        ++outcomes.read;
      } catch (const ConfigError&) {
        ++outcomes.refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a ConfigError: " << e.what() << "\non this input:\n" << input;
      } catch (const Panic& p) {
        ADD_FAILURE() << "panicked: " << p.message() << "\non this input:\n" << input;
      }
      watchdog.disarm();
    }
  }
  // Both outcomes occur, or the mutations would not reach the reader's paths.
  EXPECT_GT(outcomes.read, 0);
  EXPECT_GT(outcomes.refused, 0);
}

TEST(YamlMutation, CompilerConfigFilesGiveAValueOrACompilerConfigError) {
  std::vector<std::string> texts = compiler_config_texts();
  for (std::string& text : npu_config_texts()) texts.push_back(std::move(text));
  const halcyte::testing::TempDir dir("yaml-mutation");
  const std::filesystem::path file = dir.file("compiler.yaml");
  testing::MutationWatchdog watchdog(CASE_TIME, CASE_MEMORY);
  std::mt19937_64 rng(SEED + 1);
  Outcomes outcomes;
  for (const std::string& original : texts) {
    for (int c = -1; c < CASES_PER_TEXT; ++c) {
      // The text itself first, then its mutants.
      const std::string input = c < 0 ? original : mutate(original, rng);
      std::ofstream(file, std::ios::binary | std::ios::trunc) << input;
      watchdog.arm([&input] { return input; });
      try {
        const CompilerConfig value = load_compiler_config(file);
        // What the run does with the value: a deep copy and YAML text.
        const YAML::Node copy = YAML::Clone(value);
        YAML::Emitter emitter;
        emitter << copy;
        ++outcomes.read;
      } catch (const CompilerConfigError&) {
        ++outcomes.refused;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not a CompilerConfigError: " << e.what() << "\non this input:\n" << input;
      } catch (const Panic& p) {
        ADD_FAILURE() << "panicked: " << p.message() << "\non this input:\n" << input;
      }
      watchdog.disarm();
    }
  }
  EXPECT_GT(outcomes.read, 0);
  EXPECT_GT(outcomes.refused, 0);
}

}  // namespace
}  // namespace halcyte
