/*
 * Checks how write_dot_graph picks dot_graph_path from the ENABLE_DOT_GRAPH environment variable
 * and an optional name, with each test setting or clearing the variable before it calls.
 */
#include "rt_core/graph/task_graph_dot.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halcyte {
namespace {

class DotGraphTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a value left set would reach later tests.
  void TearDown() override { ::unsetenv("ENABLE_DOT_GRAPH"); }
};

TEST_F(DotGraphTest, SwitchOffKeepsTheOptions) {
  ::unsetenv("ENABLE_DOT_GRAPH");
  ModelConfig config;
  config.dot_graph_path = "kept.dot";
  EXPECT_EQ(write_dot_graph(config, "net").dot_graph_path, std::filesystem::path("kept.dot"));
}

TEST_F(DotGraphTest, AnyValueTurnsItOn) {
  for (const char* value : {"", "0"}) {
    ::setenv("ENABLE_DOT_GRAPH", value, 1);
    EXPECT_EQ(write_dot_graph({}, "resnet").dot_graph_path, std::filesystem::path("resnet.dot"));
    // The suffix is appended; replacing the extension would give net.dot.
    EXPECT_EQ(write_dot_graph({}, "net.onnx").dot_graph_path, std::filesystem::path("net.onnx.dot"));
  }
}

TEST_F(DotGraphTest, WithoutNameARandomFileInTheCurrentDirectory) {
  ::setenv("ENABLE_DOT_GRAPH", "1", 1);
  std::filesystem::path first = *write_dot_graph({}, std::nullopt).dot_graph_path;
  std::filesystem::path second = *write_dot_graph({}, std::nullopt).dot_graph_path;
  EXPECT_TRUE(first.is_absolute());
  EXPECT_EQ(first.parent_path(), std::filesystem::current_path());
  std::string name = first.filename().string();
  // Seven random characters plus four for ".dot"; stopping here keeps substr(7) from throwing on a
  // shorter name.
  ASSERT_EQ(name.size(), 11u);
  EXPECT_EQ(name.substr(7), ".dot");
  for (char c : name.substr(0, 7)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace halcyte
