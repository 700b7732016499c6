/*
 * Loads at most one YAML document from a text and reads files under a byte limit, turning failures
 * of the parser and of the system calls into YamlError and FileReadError. Loading takes two passes
 * over the same copy: the first only counts documents with a handler that builds nothing, and the
 * second builds the node once the count is known to be one. The two functions are independent; a
 * caller may pass the bytes of one to the other.
 */
#include "base/yaml_document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

namespace halcyte {
namespace {

// Parser events that build nothing: enough to count documents.
class IgnoreEvents : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Owns the descriptor and closes it on every way out, including the throws in the read loop.
// Copying is deleted because two owners would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Takes the number as an argument, so errno is read at the call, before building the message could
// change it.
[[noreturn]] void throw_os_error(int error) { throw FileReadError(error, std::system_category().message(error)); }

}  // namespace

std::optional<YAML::Node> load_yaml_document(std::string_view text) {
  if (text.size() > MAX_YAML_TEXT_SIZE) {
    throw YamlError(YamlError::Kind::TooLarge, fmt::format("the text is larger than {} bytes", MAX_YAML_TEXT_SIZE));
  }
  try {
    // The counting parser uses up its stream, so YAML::Load below starts afresh from this copy.
    const std::string copy(text);
    // Counting stops at two: on the texts that never end, the parser keeps
    // announcing a further document without reading anything.
    std::istringstream stream(copy);
    YAML::Parser parser(stream);
    IgnoreEvents ignore;
    int documents = 0;
    while (documents < 2 && parser.HandleNextDocument(ignore)) ++documents;
    // YAML::Load would return a null node here, which could not be told from an explicit "~".
    if (documents == 0) return std::nullopt;
    if (documents > 1) throw YamlError(YamlError::Kind::MoreThanOneDocument, "more than one YAML document");
    return YAML::Load(copy);
  } catch (const YAML::Exception& e) {
    throw YamlError(YamlError::Kind::Syntax, e.what());
  }
}

std::string read_file_bounded(const std::string& path, std::size_t limit) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw_os_error(errno);
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; that is no failure, so the read is
      // tried again.
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) break;
    // Counts the bytes actually read instead of asking for the file size, so an endless device
    // stops here too. The test comes before the append, which keeps `bytes` within the limit.
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      throw FileReadError(0, fmt::format("the file is larger than {} bytes", limit));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace halcyte
