// Our encoding read by the ONNX library's own protobuf classes: every field
// we write must be one the library knows under the same number and wire type
// (except those its older schema lacks), and what it writes back decodes to
// the same record.

#include <string>
#include <vector>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "fixtures.hpp"
#include "npu_ir/onnx/messages.hpp"

namespace halcyte {
namespace {

// "path#number" of every field the library kept as unknown.
void collect_unknown(const google::protobuf::Message& m, const std::string& path, std::vector<std::string>& out) {
  const auto* reflection = m.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) out.push_back(path + "#" + std::to_string(unknown.field(i).number()));
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const std::string inner = path + "." + f->name();
    if (f->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(m, f); ++i)
        collect_unknown(reflection->GetRepeatedMessage(m, f, i), inner, out);
    } else {
      collect_unknown(reflection->GetMessage(m, f), inner, out);
    }
  }
}

TEST(OnnxLibraryCrossCheck, EveryFieldIsTheLibrarysField) {
  const ModelProto model = test::rich_onnx_model();
  const auto bytes = model.encode();
  onnx::ModelProto parsed;
  ASSERT_TRUE(parsed.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));

  std::vector<std::string> unknown;
  collect_unknown(parsed, "model", unknown);
  // IR version 9 added FunctionProto.attribute_proto; the library is older.
  EXPECT_EQ(unknown, std::vector<std::string>{"model.functions#11"});

  const auto& graph = parsed.graph();
  EXPECT_EQ(graph.initializer(0).dims(2), 1LL << 40);
  EXPECT_EQ(graph.initializer(0).raw_data(), std::string("\x00\x00\x80\x3f\xfe", 5));
  EXPECT_EQ(graph.node(1).attribute(0).tp().opaque_type().name(), "handle");
  EXPECT_EQ(graph.output(1).type().sequence_type().elem_type().map_type().key_type(), 8);
  EXPECT_EQ(parsed.training_info(0).algorithm().name(), "step");

  std::string written;
  ASSERT_TRUE(parsed.SerializeToString(&written));
  const ModelProto back = ModelProto::decode({reinterpret_cast<const std::uint8_t*>(written.data()), written.size()});
  EXPECT_TRUE(back == model);
}

}  // namespace
}  // namespace halcyte
