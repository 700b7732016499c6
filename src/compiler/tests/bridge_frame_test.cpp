// The reader of the bridge's reply frame: its bounds, and mutants of a valid
// reply, each of which must give a result or a BridgeError.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "base/testing.hpp"
#include "compiler/bridge.hpp"

namespace halcyte {
namespace {

using Clock = std::chrono::steady_clock;

// A file in memory holding `bytes`, read from its start.
class MemoryFile {
 public:
  explicit MemoryFile(std::span<const std::uint8_t> bytes) : fd_(::memfd_create("reply", MFD_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd_, 0, SEEK_SET);
  }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  ~MemoryFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

Bytes read_frame_of(std::span<const std::uint8_t> stream, std::uint64_t limit) {
  MemoryFile file(stream);
  return read_response_frame(file.fd(), {limit, "a test may need"}, Clock::now() + std::chrono::seconds(10), limit);
}

Bytes concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(BridgeFrames, ReaderStaysWithinItsLimit) {
  const Bytes message(100, 0x41);
  const Bytes text(50, 'x');
  const Bytes framed = frame(message);
  // Exactly the limit, with text before it: read.
  EXPECT_EQ(read_frame_of(concat({text, frame(message)}), 100), message);
  // A reply frame and whatever follows: only the frame is taken.
  EXPECT_EQ(read_frame_of(concat({frame(message), Bytes(1000, 7)}), 100), message);

  struct Case {
    const char* name;
    Bytes stream;
    std::string chain;
  };
  const Case cases[] = {
      {"announced above the limit", frame(Bytes(101, 0x41)),
       "Failed to decode the compiler response: the compiler bridge announced a response of 101 bytes, more than "
       "the 100 a test may need"},
      {"announced far above the limit", concat({frame_header(std::uint64_t{1} << 55)}),
       "Failed to decode the compiler response: the compiler bridge announced a response of 36028797018963968 bytes, "
       "more than the 100 a test may need"},
      {"text without end", Bytes(100, 'y'),
       "Failed to decode the compiler response: the compiler bridge wrote 100 bytes without a response frame"},
      {"cut short", Bytes(framed.begin(), framed.end() - 1),
       "the compiler bridge closed its output before a complete response frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ERROR_CHAIN(read_frame_of(c.stream, 100), c.chain);
  }
  // The refusals are BadResponse; an early end is Io.
  try {
    read_frame_of(Bytes(100, 'y'), 100);
  } catch (const BridgeError& error) {
    EXPECT_EQ(error.kind(), BridgeError::Kind::BadResponse);
  }
}

TEST(BridgeFrames, NoAnswerByTheDeadlineIsATimeOut) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "no frame yet", 12), 12);
  try {
    read_response_frame(fds[0], {100, "a test may need"}, Clock::now() + std::chrono::milliseconds(50));
    ADD_FAILURE() << "expected a BridgeError";
  } catch (const BridgeError& error) {
    EXPECT_EQ(error.kind(), BridgeError::Kind::Io);
    EXPECT_EQ(error.io_code(), std::errc::timed_out);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A compile reply carrying an executable, per-model counts and a summary.
Bytes valid_reply() {
  CompileSummary summary;
  summary.hints = {{"hint", {"a", "b"}}};
  summary.enf_compile_summary = U64Triple{2, 3, 4};
  summary.lir_compile_summary =
      LirCompileSummary{7, {{{1, 2}, {3, 4}}}, {{{5, 6}, 7}}, {}, {{9, {"t", "u", true, false, 3}}}};
  CompilerOutput output;
  output.output = Bytes(64, 0x5a);
  output.number_of_models = 2;
  output.inputs = {1, 2};
  output.outputs = {3, 1};
  output.compile_summary = encode_compile_summary(summary);
  return frame(encode_compile_response({std::move(output)}));
}

// Seeded mutants: bytes changed, inserted, removed, the stream cut, and the
// length rewritten. Each gives a result or a BridgeError, and reads at most
// the limit, so memory stays bounded.
TEST(BridgeFrames, MutatedRepliesGiveAResultOrABridgeError) {
  const Bytes valid = valid_reply();
  ASSERT_NO_THROW(compile_result_of(read_frame_of(valid, 1 << 16), IrKind::ENF));
  std::mt19937_64 random(0x6272696467650a);
  std::size_t results = 0;
  std::size_t errors = 0;
  for (int i = 0; i < 4000; ++i) {
    Bytes mutant = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % mutant.size();
      switch (random() % 6) {
        case 0: mutant[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
        case 1: mutant[at] = static_cast<std::uint8_t>(random()); break;
        case 2:
          mutant.insert(mutant.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
          break;
        case 3:
          if (mutant.size() > 1) mutant.erase(mutant.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 4: mutant.resize(at + 1); break;
        default:
          // A length byte: from small changes to announcements of exabytes.
          mutant[random() % FRAME_HEADER_SIZE] = static_cast<std::uint8_t>(random());
          break;
      }
    }
    try {
      compile_result_of(read_frame_of(mutant, 1 << 16), IrKind::ENF);
      ++results;
    } catch (const BridgeError& error) {
      EXPECT_NE(std::string_view(error.what()), "");
      ++errors;
    }
  }
  // Both outcomes occur, so the mutants reach past the frame into the reply.
  EXPECT_GT(results, 0u);
  EXPECT_GT(errors, 0u);
}

}  // namespace
}  // namespace halcyte
