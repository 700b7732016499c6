/*
 * Checks which texts load as one YAML document, as none, or as an error of a given kind, and how a
 * file is read under a byte limit. Both tests run a table of named rows, and the second one
 * creates the files it needs in a temporary directory. A row that expects an error is checked in
 * the catch block, so each loop body also has to fail when nothing is thrown.
 */
#include "base/yaml_document.hpp"

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/temp_dir.hpp"

namespace halcyte {
namespace {

using ::testing::StartsWith;

TEST(YamlDocument, OneDocumentNoneOrARefusal) {
  // A row with a refusal expects a throw and leaves type empty. With both empty, the call has to
  // return no document.
  struct Case {
    const char* name;
    std::string text;
    std::optional<YAML::NodeType::value> type;  // none: no document
    std::optional<YamlError::Kind> refusal;
    const char* message;
  };
  // The last row puts the three bytes of "a: " before a run of x that fills the limit alone, so it
  // is three bytes too large.
  const Case cases[] = {
      {"a mapping", "a: 1\nb: [2, 3]\n", YAML::NodeType::Map, std::nullopt, ""},
      {"a scalar", "word", YAML::NodeType::Scalar, std::nullopt, ""},
      {"an explicit null", "~", YAML::NodeType::Null, std::nullopt, ""},
      {"one marked document", "---\na: 1\n...\n", YAML::NodeType::Map, std::nullopt, ""},
      {"empty", "", std::nullopt, std::nullopt, ""},
      {"comments only", "# nothing\n", std::nullopt, std::nullopt, ""},
      {"two documents", "a: 1\n---\nb: 2\n", std::nullopt, YamlError::Kind::MoreThanOneDocument,
       "more than one YAML document"},
      // The all-documents loader of yaml-cpp allocates on this one without end.
      {"a text the parser never finishes", "  ,", std::nullopt, YamlError::Kind::MoreThanOneDocument,
       "more than one YAML document"},
      {"syntax", "a: [1, 2\n", std::nullopt, YamlError::Kind::Syntax, "yaml-cpp: error at line"},
      {"too large", "a: " + std::string(MAX_YAML_TEXT_SIZE, 'x'), std::nullopt, YamlError::Kind::TooLarge,
       "the text is larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const std::optional<YAML::Node> document = load_yaml_document(c.text);
      // Reached only when the call returned, so a row that expects a refusal fails here.
      EXPECT_FALSE(c.refusal) << "no error";
      // ASSERT leaves the test on a mismatch, which keeps *c.type below from reading an empty
      // optional.
      ASSERT_EQ(document.has_value(), c.type.has_value());
      if (document) {
        EXPECT_EQ(document->Type(), *c.type);
      }
    } catch (const YamlError& e) {
      // Must stop the test as well, since the next line dereferences the refusal.
      ASSERT_TRUE(c.refusal) << e.what();
      EXPECT_EQ(e.kind(), *c.refusal);
      // Only the start is compared, because yaml-cpp puts the position and its own wording after
      // it.
      EXPECT_THAT(e.what(), StartsWith(c.message));
    }
  }
}

TEST(YamlDocument, FilesAreReadWholeUpToTheLimit) {
  const testing::TempDir dir("yaml-document");
  EXPECT_EQ(read_file_bounded(dir.write("small.yaml", "a: 1\n")), "a: 1\n");
  // The limit is inclusive: five bytes pass with a limit of 5, and the six bytes of large.yaml
  // below do not.
  EXPECT_EQ(read_file_bounded(dir.write("exact.yaml", "12345"), 5), "12345");
  const struct {
    const char* name;
    std::string path;
    // 0 marks a refusal by the limit; 2 and 21 are the Linux numbers ENOENT and EISDIR.
    int os_error;
    const char* message;
  } failures[] = {
      {"over the limit", dir.write("large.yaml", "123456"), 0, "the file is larger than 5 bytes"},
      {"missing", dir.file("missing.yaml").string(), 2, "No such file or directory"},
      {"a directory", dir.path().string(), 21, "Is a directory"},
      {"a device without end", "/dev/zero", 0, "the file is larger than 5 bytes"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    try {
      (void)read_file_bounded(f.path, 5);
      // Without this line a read that wrongly succeeds would pass unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const FileReadError& e) {
      EXPECT_EQ(e.os_error(), f.os_error);
      EXPECT_EQ(e.message(), f.message);
    }
  }
}

}  // namespace
}  // namespace halcyte
