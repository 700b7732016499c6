/*
 * Checks the one-line debug text of tensor unit records, in particular the shapes the model
 * computes and prints beside the stored fields. Small builders make valid records over a few
 * shared shapes, and a little parser splits the printed text into name and value pairs so that one
 * field can be compared at a time. The expected text comes from a shape written by hand or from
 * calling the shape function directly. The printed form depends on a process-wide installed set of
 * forms, so the fixture swaps it in before each of its tests and restores the former one
 * afterwards.
 */
#include "tu_model/text_forms.hpp"

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "npu_ir/operator.hpp"
#include "npu_ir/wire.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tavrin/stages.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte {
namespace {

using namespace tu_test;

// Installs the model's forms for one test and puts back what was there.
class TextForms : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old pointer has to be read before the install call replaces it; in the other order
    // TearDown would put back the model's forms.
    saved_ = installed_tu_text_forms();
    install_text_forms();
  }
  // GoogleTest runs this after a failed assertion too, so a test may change the installed forms
  // itself, even to null, without affecting later tests.
  void TearDown() override { install_tu_text_forms(saved_); }

 private:
  const TuTextForms* saved_ = nullptr;
};

// "name: ..." with a snake_case name: where a field begins (a value may hold
// ", " itself, as a projection's "base: 0, [...]" does).
bool text_form_starts_field(std::string_view text) {
  // Counts the leading run of lowercase letters and underscores. The cast to unsigned char is
  // needed because islower is undefined for negative char values.
  std::size_t n = 0;
  while (n < text.size() && (std::islower(static_cast<unsigned char>(text[n])) || text[n] == '_')) ++n;
  // Requires at least one name character, so "base: 0" begins a field while "[A: 4" and ": x" do
  // not. n is at most the text's size, so substr cannot throw here.
  return n > 0 && text.substr(n, 2) == ": ";
}

// The top-level fields of a one-line debug form "Name { a: x, b: y }", as
// (name, value) pairs; nested records, lists and tuples stay in their value.
std::vector<std::pair<std::string, std::string>> text_form_fields(std::string_view text) {
  // For "N { a: 1, b: [x: 2, y: 3] }" the result is a with "1" and b with "[x: 2, y: 3]". The
  // comma inside the brackets is at depth 1 and does not split.
  std::vector<std::pair<std::string, std::string>> fields;
  const std::size_t open = text.find(" { ");
  // Text with no record body gives an empty list, which text_form_field later turns into
  // "<absent>". The npos test comes first, so back() is not reached for an empty string.
  if (open == std::string_view::npos || text.back() != '}') return fields;
  // Drops the three characters of the opening " { " and the two of the closing " }". "N { a: 1 }"
  // has size 10 and open at 1, so the body is the 4 characters from index 4, "a: 1".
  const std::string_view body = text.substr(open + 3, text.size() - open - 5);
  int depth = 0;
  std::size_t start = 0;
  // Captures start by reference, so it cuts from wherever the last field ended; the loop must call
  // it before moving start.
  auto take = [&](std::size_t end) {
    const std::string_view field = body.substr(start, end - start);
    // The first ": " ends the name. Later ones belong to the value, as when the value is itself a
    // record.
    const std::size_t colon = field.find(": ");
    fields.emplace_back(std::string(field.substr(0, colon)), std::string(field.substr(colon + 2)));
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '{' || c == '[' || c == '(') ++depth;
    if (c == '}' || c == ']' || c == ')') --depth;
    // A comma splits only outside all brackets and only when a field name follows. In "a: 1, b: 2"
    // the match is at index 4, and the next field starts at 6, past the comma and space.
    if (depth == 0 && body.substr(i, 2) == ", " && text_form_starts_field(body.substr(i + 2))) {
      take(i);
      start = i + 2;
    }
  }
  // The last field has no comma after it, so it is taken once the loop is done.
  take(body.size());
  return fields;
}

// Keeps the printed order, so comparing the result with a list checks order and completeness
// together.
std::vector<std::string> text_form_names(std::string_view text) {
  std::vector<std::string> names;
  for (auto& [name, value] : text_form_fields(text)) names.push_back(name);
  return names;
}

// Returns the value of the first field with this name. A nested field is reached by applying the
// function again to the returned value, since only the top level is searched.
std::string text_form_field(std::string_view text, std::string_view name) {
  for (auto& [n, value] : text_form_fields(text))
    if (n == name) return value;
  // A marker instead of an empty string, so that a missing field differs from one printed with an
  // empty value.
  return "<absent>";
}

ElementType text_form_i8() { return ElementType::new_i8(0, 1.0); }

// [P = slices] [A = 4] [B = 16], alignment 8, visited as A, then B in two
// halves of 8: one slice of the source, in-slice A and B0, tail B1.
Sequencer text_form_sequencer() {
  Sequencer s;
  s.source_shape = BufferShape{all_slices(), TaggedShape{{label("A"), 4}}, TaggedShape{{label("B"), 16}}, 8};
  s.element_type = text_form_i8();
  // The strides address the source as rows of 16: A = 1, B0 = 1, B1 = 3 reads element 16 + 8 + 3 =
  // 27, which is row 1, B = 11. The sizes 4 * 2 * 8 cover all 64 elements once.
  s.projection = projection({axis(label("A"), 4, 16), axis(label("B0"), 2, 8), axis(label("B1"), 8, 1)});
  // Equal to the size of B1, so the target tail needs no padding.
  s.target_tail_shape_alignment = 8;
  return s;
}

// [P] [A = 4, B0 = 2] [B1 = 8], alignment 8: the split by hand.
BufferShape text_form_target() {
  // Written out literally rather than computed, so that comparisons against it do not rest on the
  // shape code being tested.
  return BufferShape{all_slices(), TaggedShape{{label("A"), 4}, {label("B0"), 2}}, TaggedShape{{label("B1"), 8}}, 8};
}

WriteToRegisterFile text_form_write() {
  WriteToRegisterFile w;
  w.input_shape = BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), 64}}, 8};
  w.element_type = text_form_i8();
  w.rf_size = 64;
  w.write_flits_per_period = 1;
  w.write_valid_flits_per_period = 1;
  // Set on the record but not among the field names expected in its printed form.
  w.flit_size = 16;
  return w;
}

FetchNetwork text_form_network() {
  FetchNetwork n;
  n.input_shape = text_form_target();
  n.element_type = text_form_i8();
  n.flit_size = 8;
  return n;
}

// One MAC row of the configured width in two axes.
Projection text_form_mac_row() {
  const std::uint64_t w = global_config().mac_width;
  // The inner axes multiply to (w / 4) * 4 = w, exactly one MAC row, given a width divisible by 4.
  // R, with stride w, stays outside and selects between two such rows.
  return projection(
      {axis(label("R"), 2, static_cast<std::int64_t>(w)), axis(label("K"), w / 4, 4), axis(label("L"), 4, 1)});
}

FeedBuffer text_form_feed() {
  FeedBuffer f;
  f.input_shape = BufferShape{all_slices(), TaggedShape{{label("H"), 4}}, TaggedShape{{label("W"), 16}}, 16};
  f.element_type = text_form_i8();
  f.operations = {InitialOperation::Slice{0}};
  f.sliding = Sliding{3, {2, 3}, 1};
  f.num_channels = 1;
  return f;
}

TEST_F(TextForms, RecordsPrintTheirFieldsInOrderWithTheComputedValues) {
  const Sequencer seq = text_form_sequencer();
  FetchSequencer fetch;
  fetch.sequencer = seq;
  tavrin::FetchSequencer fetch_tavrin;
  fetch_tavrin.sequencer = seq;
  LoadTensorRegisterFile load;
  load.load_register_file.write_to_rf = text_form_write();
  // The expected form of this record has no mac_rows field, and its output_shape is that of the
  // embedded write.
  load.mac_rows = 4;
  TensorRegisterFileSequencer trf;
  trf.sequencer = seq;
  trf.sequencer.projection = text_form_mac_row();
  trf.mac_rows = 1;
  tavrin::TensorRegisterFileSequencer trf_tavrin;
  trf_tavrin.sequencer = trf.sequencer;
  // Two rows here against one for the other generation: this makes the row axis appear in the
  // shape, which the last check of the test looks for.
  trf_tavrin.mac_rows = 2;

  // The text is a finished string, made while the fixture's forms are installed. An empty fields
  // list skips the check of names, for cases that look at a second field of a record already
  // listed.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fields;
    const char* computed;  // the field the model fills
    std::string expected;  // its text
  };
  const Case cases[] = {
      {"Sequencer",
       wire_debug(seq),
       {"source_shape", "element_type", "target_shape", "target_tail_shape_alignment", "projection"},
       "target_shape",
       debug(text_form_target())},
      {"second-generation FetchSequencer",
       wire_debug(fetch),
       {"fetch_mode", "output_shape", "output_element_type", "sequencer", "padding", "conversion", "custom_bases"},
       "output_shape",
       debug(output_shape(fetch))},
      {"its element type", wire_debug(fetch), {}, "output_element_type", wire_debug(text_form_i8())},
      {"first-generation FetchSequencer",
       wire_debug(fetch_tavrin),
       {"output_shape", "output_element_type", "sequencer"},
       "output_shape",
       debug(text_form_target())},
      {"FetchNetwork",
       wire_debug(text_form_network()),
       {"input_shape", "output_shape", "element_type", "words_per_packet", "broadcast_kind", "flit_size",
        "feed_to_dpe"},
       "output_shape",
       debug(output_shape(text_form_network()))},
      {"WriteToRegisterFile",
       wire_debug(text_form_write()),
       {"register_file_type", "input_shape", "output_shape", "element_type", "data_offset", "rf_offset", "rf_size",
        "write_flits_per_period", "write_valid_flits_per_period"},
       "output_shape",
       debug(output_shape(text_form_write()))},
      {"LoadTensorRegisterFile: its write's shape",
       wire_debug(load),
       {"load_register_file", "output_shape", "execution_context"},
       "output_shape",
       debug(output_shape(text_form_write()))},
      {"second-generation TensorRegisterFileSequencer",
       wire_debug(trf),
       {"sequencer", "output_shape", "mac_rows"},
       "output_shape",
       debug(output_shape(trf))},
      {"first-generation TensorRegisterFileSequencer",
       wire_debug(trf_tavrin),
       {"sequencer", "output_shape", "mac_rows"},
       "output_shape",
       debug(tavrin::output_shape(trf_tavrin))},
      {"FeedBuffer",
       wire_debug(text_form_feed()),
       {"input_shape", "element_type", "operations", "sliding", "tilings", "num_channels", "input_transpose",
        "output_shape", "initial_shift_dim"},
       "output_shape",
       debug(output_shape(text_form_feed()))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fields.empty()) {
      EXPECT_EQ(text_form_names(c.text), c.fields) << c.text;
    }
    // Runs for each case, including those with no list of names.
    EXPECT_EQ(text_form_field(c.text, c.computed), c.expected);
  }
  // The embedded sequencers print their target shapes too.
  EXPECT_EQ(text_form_field(text_form_field(wire_debug(fetch), "sequencer"), "target_shape"),
            debug(text_form_target()));
  EXPECT_EQ(text_form_field(wire_debug(fetch_tavrin), "output_element_type"), wire_debug(text_form_i8()));
  // The two generations' MAC-row shapes differ by the row axis the first one
  // adds for two rows.
  EXPECT_NE(text_form_field(wire_debug(trf_tavrin), "output_shape").find("mac_rows"), std::string::npos);
}

// The first generation's records whose forms show computed shapes, as an
// operator's text prints them.
TEST_F(TextForms, FirstGenerationStagesPrintTheirComputedShapes) {
  tavrin::FetchNetwork network;
  network.input_shape = text_form_target();
  network.element_type = text_form_i8();
  network.broadcast_kind = tavrin::BroadcastKind::Direct{};
  network.flit_size = 8;
  tavrin::FeedBuffer feed;
  // The stage fields the two feed buffer records share are taken from the other generation's
  // builder. The names expected below leave out num_channels, input_transpose and
  // initial_shift_dim.
  const FeedBuffer second = text_form_feed();
  feed.input_shape = second.input_shape;
  feed.element_type = second.element_type;
  feed.operations = second.operations;
  feed.sliding = second.sliding;
  tavrin::DotProductEngine dpe;
  dpe.input_shape = text_form_target();
  dpe.input_element_type = text_form_i8();
  dpe.filter_element_type = text_form_i8();
  dpe.head_contraction_mode = tavrin::HeadContractionMode::Add{{0}};
  dpe.tail_contraction_mode = tavrin::TailContractionMode::Add{1};
  dpe.mac_rows = 2;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fields;
    const char* computed;
    std::string expected;
  };
  const Case cases[] = {
      {"FetchNetwork",
       wire_debug(network),
       {"input_shape", "output_shape", "element_type", "words_per_packet", "broadcast_kind", "flit_size",
        "feed_to_dpe"},
       "output_shape",
       debug(output_shape_tavrin(network).to_buffer_shape())},
      {"FeedBuffer",
       wire_debug(feed),
       {"input_shape", "element_type", "operations", "sliding", "tilings", "output_shape"},
       "output_shape",
       debug(output_shape(feed))},
      {"DotProductEngine",
       wire_debug(dpe),
       {"input_shape", "input_element_type", "filter_shape", "filter_element_type", "head_contraction_mode",
        "tail_contraction_mode", "mac_rows", "output_shape"},
       "output_shape",
       debug(output_shape(dpe))},
      {"its filter", wire_debug(dpe), {}, "filter_shape", debug(filter_shape(dpe))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fields.empty()) {
      EXPECT_EQ(text_form_names(c.text), c.fields) << c.text;
    }
    EXPECT_EQ(text_form_field(c.text, c.computed), c.expected);
  }
  // A record that cannot compute its shapes still prints.
  tavrin::DotProductEngine broken = dpe;
  // Unlike the sequencers, whose field then holds the error text, this record leaves output_shape
  // out. The check of the leading name shows that the missing field is not just a missing text.
  broken.head_contraction_mode = tavrin::HeadContractionMode::Add{{7}};
  EXPECT_EQ(text_form_field(wire_debug(broken), "output_shape"), "<absent>");
  EXPECT_TRUE(wire_debug(broken).starts_with("DotProductEngine")) << wire_debug(broken);
}

TEST_F(TextForms, ValuesThatCannotBeComputedPrintTheirReason) {
  TensorRegisterFileSequencer trf;
  trf.sequencer = text_form_sequencer();
  const std::uint64_t w = global_config().mac_width;
  // No innermost run multiplies to the MAC width.
  trf.sequencer.projection = projection({axis(label("R"), w + 1, 1)});
  trf.mac_rows = 1;
  tavrin::TensorRegisterFileSequencer trf_tavrin;
  trf_tavrin.sequencer = trf.sequencer;
  trf_tavrin.mac_rows = 1;
  // One partition for all slices: the target shape's stop.
  Sequencer one_partition = text_form_sequencer();
  // The projection and element type stay as they were; only the partition part of the source shape
  // changes, from all slices to a single P.
  one_partition.source_shape =
      BufferShape{TaggedShape{{label("P"), 1}}, TaggedShape{{label("A"), 4}}, TaggedShape{{label("B"), 16}}, 8};
  struct Case {
    const char* name;
    std::string text;
    const char* field;
    std::string expected_start;
  };
  const Case cases[] = {
      {"first-generation TRF sequencer: its error", wire_debug(trf_tavrin), "output_shape",
       "invalid output tail shape"},
      {"second-generation TRF sequencer: its error", wire_debug(trf), "output_shape", "invalid output tail shape"},
      {"a network over no buffer shape", wire_debug(FetchNetwork{}), "output_shape", "fetch network input shape"},
      {"a target shape that stops", wire_debug(one_partition), "target_shape",
       "panicked: called `Result::unwrap()` on an `Err` value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value = text_form_field(c.text, c.field);
    // Compares only the beginning, since the messages may go on with details. A value shorter than
    // the expected start is compared whole and fails.
    EXPECT_EQ(value.substr(0, c.expected_start.size()), c.expected_start) << c.text;
  }
}

TEST_F(TextForms, AnOperatorsTextShowsThemAndTheStructuralFormIsBackWhenRemoved) {
  TensorUnit unit;
  unit.fetch_sequencer.sequencer = text_form_sequencer();
  unit.fetch_network = text_form_network();
  const OperatorOption op(OperatorOption::LowLevelTuOps{{TensorIndex{1}}, TensorIndex{2}, {unit}});
  // The same operator object is printed here and again after the removal, so the difference
  // between the two texts comes from the installed forms alone.
  const std::string with_model = Wire<OperatorOption>::debug(op);
  EXPECT_NE(with_model.find("target_shape: " + debug(text_form_target())), std::string::npos) << with_model;
  EXPECT_NE(with_model.find("output_shape: " + debug(output_shape(text_form_network()))), std::string::npos);
  // The name custom_fetch_size belongs to the structural form, so its absence shows that the
  // model's form replaced that one rather than adding to it.
  EXPECT_EQ(with_model.find("custom_fetch_size"), std::string::npos);

  // Null removes the installed forms; TearDown still restores what was saved before the test.
  install_tu_text_forms(nullptr);
  const std::string structural = Wire<OperatorOption>::debug(op);
  EXPECT_EQ(structural.find("target_shape"), std::string::npos);
  EXPECT_NE(structural.find("custom_fetch_size: false"), std::string::npos);
  EXPECT_NE(structural.find("FetchSequencer { sequencer: Sequencer { source_shape: "), std::string::npos);
}

// Uses plain TEST, so nothing is installed here: the message has to show the computed form without
// the fixture. The suite needs its own name because GoogleTest does not allow TEST and TEST_F to
// share one.
TEST(TextFormsInMessages, CustomBaseMessagesShowTheComputedForm) {
  FetchSequencer f =
      new_fetch_sequencer(BufferShape{all_slices(), TaggedShape{{label("A"), 4}}, TaggedShape{{label("B"), 16}}, 8},
                          text_form_i8(), std::nullopt, std::nullopt);
  // One entry fewer than there are slices, which is what makes verify reject the record.
  f.custom_bases = std::vector<std::uint64_t>(global_config().num_slices - 1, 0);
  const std::string text = error_text([&] { verify(f); });
  EXPECT_EQ(text, "all slices should have custom base(" + debug_text(f) + ")");
  EXPECT_NE(text.find("output_shape: "), std::string::npos);
}

}  // namespace
}  // namespace halcyte
