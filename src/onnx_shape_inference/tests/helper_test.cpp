// How the library is run: in a helper program started fresh, never in a
// copy of this threaded process, and within a time limit.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <onnx/defs/parser.h>
#include <onnx/onnx_pb.h>

#include "onnx_shape_inference/bridge.hpp"
#include "onnx_shape_inference/infer.hpp"

namespace halcyte {
namespace {

namespace fs = std::filesystem;

// Has to be global: pthread_atfork takes a plain function pointer, and a lambda converts to one
// only when it captures nothing.
std::atomic<int> forks{0};

std::string relu_model() {
  onnx::ModelProto model;
  EXPECT_TRUE(onnx::OnnxParser::Parse(model, R"(<ir_version: 8, opset_import: ["" : 17]>
g (float[N, 3] x) => (float[N, 3] y) { y = Relu(x) })")
                  .IsOK());
  return model.SerializeAsString();
}

struct HelperReply {
  OnnxInferStatus status = OnnxInferStatus::Failed;
  std::string bytes;
};

// Calls the inner entry, so a test can choose the helper program and a short limit. All three
// options are 1.
HelperReply run(const char* helper, std::chrono::milliseconds limit, const std::string& model) {
  std::uint8_t* reply = nullptr;
  std::uint64_t reply_size = 0;
  HelperReply out;
  out.status = shape_inference::infer_in_helper(helper, limit, reinterpret_cast<const std::uint8_t*>(model.data()),
                                                static_cast<std::int32_t>(model.size()), 1, 1, 1, &reply, &reply_size);
  if (reply != nullptr) out.bytes.assign(reinterpret_cast<const char*>(reply), reply_size);
  onnx_release_inference_reply(reply);
  return out;
}

TEST(ShapeInferenceHelper, ThisProcessIsNeverForked) {
  // Every fork() of this process passes through the handler; a spawn does not.
  ASSERT_EQ(::pthread_atfork([] { ++forks; }, nullptr, nullptr), 0);
  std::uint8_t* reply = nullptr;
  std::uint64_t reply_size = 0;
  const std::string model = relu_model();
  // Success is required as well, because a call that never started a helper would also leave the
  // fork count at 0.
  EXPECT_EQ(onnx_infer_shapes_from_bytes(reinterpret_cast<const std::uint8_t*>(model.data()),
                                         static_cast<std::int32_t>(model.size()), 1, 1, 1, &reply, &reply_size),
            OnnxInferStatus::Ok);
  onnx_release_inference_reply(reply);
  EXPECT_EQ(forks.load(), 0);
}

TEST(ShapeInferenceHelper, AHelperThatDoesNotFinishIsKilledAtTheLimit) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folders.
  const fs::path folder = fs::path(::testing::TempDir()) / ("shape_helper_" + std::to_string(::getpid()));
  fs::create_directories(folder);
  struct Case {
    const char* name;
    const char* body;
  };
  // The first script lets the deadline pass while the status byte is awaited. The second sends a
  // status byte and an 8-byte length, so the reads succeed and the deadline passes in the wait for
  // the exit.
  const Case cases[] = {
      {"never-answers", "exec sleep 60\n"},
      // Answers (an empty model) but stays.
      {"never-exits", "printf '\\000\\000\\000\\000\\000\\000\\000\\000\\000'\nexec sleep 60\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path script = folder / c.name;
    // The stream is a temporary and closes at the end of the statement, before the script is run.
    // `exec` keeps the shell's process id for the sleep, so the id in the file is that of the
    // process to be killed.
    std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (folder / "pid").string() << "'\n" << c.body;
    fs::permissions(script, fs::perms::owner_all);
    const HelperReply reply = run(script.c_str(), std::chrono::milliseconds(1000), relu_model());
    EXPECT_EQ(reply.status, OnnxInferStatus::Failed);
    // The limit of 1000 ms is reported in whole seconds, as "1 s".
    EXPECT_EQ(reply.bytes, "shape inference in the ONNX library failed: it did not finish within 1 s");
    pid_t pid = 0;
    std::ifstream(folder / "pid") >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only asks whether the process exists. A killed child that was not waited for would
    // still be found.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  }
  // A path that does not exist fails at the start of the helper, which has its own text; the path
  // and the system's message after the prefix are not compared.
  const HelperReply missing = run((folder / "nowhere").c_str(), std::chrono::milliseconds(1000), relu_model());
  EXPECT_EQ(missing.status, OnnxInferStatus::Failed);
  EXPECT_EQ(missing.bytes.rfind("cannot run shape inference: ", 0), 0u) << missing.bytes;
  fs::remove_all(folder);
}

}  // namespace
}  // namespace halcyte
