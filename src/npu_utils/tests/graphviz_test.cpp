/*
 * Exercises the writing of DOT graph files, first through direct calls and then through handles
 * that share one graph. The direct tests give dump_dot_graph a path, a body and an enabled value,
 * then compare the returned error code and the bytes on disk. The handle tests fill the graph
 * under lock() and let a handle end or be replaced, because that is the moment the file is
 * written. The fixture gives every test a fresh temporary directory, so checks on its contents see
 * nothing but what the test made.
 */
#include "npu_utils/graphviz.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace halcyte {
namespace {

namespace fs = std::filesystem;

constexpr const char* EMPTY_GRAPH = "digraph DAG {\nrankdir=TB;\n}\n";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, so a missing dump shows up as a failed comparison rather than an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class DotGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and pattern holds
    // the real directory name afterwards.
    std::string pattern = (fs::temp_directory_path() / "halcyte-dot-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DotGraphTest, OffRecorderCreatesNothing) {
  // The final 0 turns the dump off. The path has a parent that does not exist yet, so the empty
  // directory below also proves that "a" was not created.
  const DotGraph graph{(dir_ / "a" / "g.dot").string(), "x -> y;\n", 0};
  EXPECT_FALSE(dump_dot_graph(graph));
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DotGraphTest, WritesHeaderBodyAndClosingBrace) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // The body is copied as it stands: "a -> b;" without a line end puts the brace right behind the
  // semicolon. The binary case passes a length of 4 because a plain C string would end at the zero
  // byte.
  const Case cases[] = {
      {"empty body", "", EMPTY_GRAPH},
      {"statements", "\"a\" -> \"b\";\nc [label=\"x\\ny\"];\n",
       "digraph DAG {\nrankdir=TB;\n\"a\" -> \"b\";\nc [label=\"x\\ny\"];\n}\n"},
      {"no final line end", "a -> b;", "digraph DAG {\nrankdir=TB;\na -> b;}\n"},
      {"binary bytes", std::string("a\0b\xff", 4),
       std::string("digraph DAG {\nrankdir=TB;\n") + std::string("a\0b\xff", 4) + "}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / "g.dot";
    // A false error_code means success.
    EXPECT_FALSE(dump_dot_graph({path.string(), c.body, 1}));
    EXPECT_EQ(read_file(path), c.want);
  }
}

TEST_F(DotGraphTest, CreatesParentsAndReplacesExistingFile) {
  const fs::path path = dir_ / "a" / "b" / "c.dot";
  EXPECT_FALSE(dump_dot_graph({path.string(), std::string(10000, 'x'), 7}));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  // Replacing 10000 bytes with an empty body would leave old text behind if the file were not
  // truncated. The values 7 and all ones show that enabled need not be exactly 1.
  EXPECT_FALSE(dump_dot_graph({path.string(), "", ~std::uint64_t{0}}));
  EXPECT_EQ(read_file(path), EMPTY_GRAPH);
}

TEST_F(DotGraphTest, PathThatCannotBeCreatedReturnsTheError) {
  // A regular file stands where a directory is needed.
  std::ofstream(dir_ / "file") << "keep";
  const std::error_code error = dump_dot_graph({(dir_ / "file" / "g.dot").string(), "", 1});
  EXPECT_EQ(error, std::errc::not_a_directory);
  EXPECT_EQ(read_file(dir_ / "file"), "keep");
  EXPECT_TRUE(dump_dot_graph({"", "", 1}));
}

TEST_F(DotGraphTest, HandlesDumpAtTheirEnd) {
  const fs::path path = dir_ / "sub" / "task.dot";
  {
    DotGraphHandle handle;
    DotGraphHandle copy = handle;
    {
      // The guard ends with this block, before the temporary handle below ends and dumps the
      // graph.
      auto graph = handle.lock();
      graph->path = path.string();
      graph->enabled = 1;
      graph->body = "n0;\n";
    }
    { DotGraphHandle temporary = copy; }
    // The end of one copy already wrote the current body.
    EXPECT_EQ(read_file(path), "digraph DAG {\nrankdir=TB;\nn0;\n}\n");
    copy.lock()->body += "n0 -> n1;\n";
  }
  EXPECT_EQ(read_file(path), "digraph DAG {\nrankdir=TB;\nn0;\nn0 -> n1;\n}\n");
}

TEST_F(DotGraphTest, DefaultHandleIsSilentAndFailuresDoNotDisturbTheOwner) {
  { DotGraphHandle handle; }
  EXPECT_TRUE(fs::is_empty(dir_));
  std::ofstream(dir_ / "file") << "";
  {
    DotGraphHandle handle;
    handle.lock()->path = (dir_ / "file" / "g.dot").string();
    handle.lock()->enabled = 1;
  }
  // The failed write (a file stands where a folder must be) left the
  // folder as it was: no file changed or added.
  EXPECT_EQ(read_file(dir_ / "file"), "");
  // The distance between the begin and end iterators counts the entries; the one entry is "file".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(DotGraphTest, AssignmentEndsTheReplacedHandle) {
  const fs::path path = dir_ / "old.dot";
  DotGraphHandle old_graph;
  {
    auto g = old_graph.lock();
    g->path = path.string();
    g->enabled = 1;
  }
  DotGraphHandle moved = std::move(old_graph);
  // old_graph is still in scope here, and moving from it must not write.
  EXPECT_FALSE(fs::exists(path));
  // Both variables are still alive at the read below, so the write can come from nothing but this
  // assignment.
  moved = DotGraphHandle();
  EXPECT_EQ(read_file(path), EMPTY_GRAPH);
}

TEST_F(DotGraphTest, ConcurrentHandlesWriteWholeFiles) {
  const fs::path path = dir_ / "shared.dot";
  DotGraphHandle handle;
  {
    auto g = handle.lock();
    g->path = path.string();
    g->enabled = 1;
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Capturing by value gives every thread its own handle to the shared graph.
    threads.emplace_back([handle, t] {
      for (int i = 0; i < 50; ++i) {
        DotGraphHandle local = handle;
        // The guard is a temporary that goes away at the semicolon, before local ends and dumps
        // the body.
        local.lock()->body += "n" + std::to_string(t) + ";\n";
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("digraph DAG {\nrankdir=TB;\n")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with(";\n}\n"));
  // No append may be lost: 4 threads times 50 rounds make 200 lines of 4 bytes, such as "n2;" and
  // its line end, so 800 bytes.
  EXPECT_EQ(handle.lock()->body.size(), 200u * 4);
}

}  // namespace
}  // namespace halcyte
