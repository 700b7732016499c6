#pragma once
// An int8 1x1 convolution as a second-generation tensor-unit program, with
// the bytes its stages give when called by hand, for the tests of the
// operators that run such programs.

#include <random>
#include <vector>

#include "executor/tests/fixtures.hpp"
#include "npu_config/global.hpp"
#include "tu_model/ostraval/cast_compaction.hpp"
#include "tu_model/ostraval/commit_unit.hpp"
#include "tu_model/ostraval/dot_product_engine.hpp"
#include "tu_model/ostraval/feed_buffer.hpp"
#include "tu_model/ostraval/fetch_network.hpp"
#include "tu_model/ostraval/fetch_sequencer.hpp"
#include "tu_model/ostraval/global_adder_tree.hpp"
#include "tu_model/ostraval/register_file.hpp"
#include "tu_model/ostraval/transpose_engine.hpp"
#include "tu_model/ostraval/trf_sequencer.hpp"
#include "tu_model/sequencer.hpp"
#include "tu_model/tests/tu_test_util.hpp"

namespace halcyte::conv_program {

using namespace halcyte::tu_test;

inline Tensor flat_bytes(const Buffer& b) {
  return Tensor::with_buffer(TensorShape(UnlabeledShape{nd::Shape{b.size()}}), ElementType::new_i8(0, 1.0), b);
}
inline Tensor flat_output(std::uint64_t n) {
  return Tensor(TensorShape(UnlabeledShape{nd::Shape{n}}), ElementType::new_i8(0, 1.0));
}

// An int8 1x1 convolution as one program (input fetch, filter load into the
// register file, dot products, adder tree, cast, transpose, commit), the
// program that writes the same filter into the register file from its SRAM
// image, the register file that load gives, and the bytes the stages give when
// called by hand in pipeline order.
struct ConvProgram {
  TensorUnit program;
  TensorUnit trf_writer;
  Buffer x_image, w_image, w_stream, file, want;

  ConvProgram() {
    const Config& config = global_config();
    const ElementType x_type = ElementType::new_i8(3, 1.0), w_type = ElementType::new_i8(-1, 1.0);
    const std::uint64_t slices = config.num_slices, mac = mac_width_in_elements(x_type);
    const std::uint64_t rows = 4 * config.ve_max_access_width / config.gat_data_width, co = 2;
    const TaggedShape partition{{label_stride("G", 1), slices / 2}, {label_stride("K", 1), 2}};
    std::mt19937 rng(50);
    std::vector<std::int8_t> x(slices * co * mac), w(slices * rows * co * mac);
    for (auto& v : x) v = static_cast<std::int8_t>(rng() & 0xFF);
    for (auto& v : w) v = static_cast<std::int8_t>(rng() & 0xFF);
    x_image = Buffer::from_vec(x);
    w_image = Buffer::from_vec(w);

    program.fetch_sequencer = new_fetch_sequencer(
        BufferShape{partition, TaggedShape{{label("Co"), co}}, TaggedShape{{label("Ci"), mac}}, mac}, x_type,
        std::nullopt, std::nullopt);
    const Buffer x_images[] = {x_image};
    const Tensor x_stream = calculate(program.fetch_sequencer, x_images);
    program.fetch_network = direct_fetch_network(x_stream);
    const Tensor x_rows = calculate(program.fetch_network, x_stream.buffer);

    trf_writer.fetch_sequencer =
        new_fetch_sequencer(BufferShape{partition, TaggedShape{{label("M"), rows}, {label("Co"), co}},
                                        TaggedShape{{label("Ci"), mac}}, mac},
                            w_type, std::nullopt, std::nullopt);
    const Buffer w_images[] = {w_image};
    const Tensor w_fetched = calculate(trf_writer.fetch_sequencer, w_images);
    w_stream = w_fetched.buffer;
    LoadTensorRegisterFile load;
    load.load_register_file.fetch_network = direct_fetch_network(w_fetched);
    WriteToRegisterFile& write = load.load_register_file.write_to_rf;
    write.input_shape = w_fetched.shape;
    write.element_type = w_type;
    write.rf_size = rows * co * mac;
    write.write_flits_per_period = 1;
    write.write_valid_flits_per_period = 1;
    write.flit_size = config.aligned_fetch_network_width().first;
    load.mac_rows = rows;
    program.load_tensor_register_file = load;
    trf_writer.fetch_network = load.load_register_file.fetch_network;
    trf_writer.write_to_tensor_register_file = WriteToTensorRegisterFile{write, rows};
    file = BufferMemory::allocate(config.register_file_size * slices);
    calculate(load, w_fetched, file);

    OperationUnit unit;
    unit.feed_buffer.input_shape = x_rows.shape;
    unit.feed_buffer.element_type = x_type;
    unit.feed_buffer.operations = {InitialOperation::Slice{0}};
    unit.feed_buffer.sliding = Sliding{mac, {}, 1};
    unit.feed_buffer.num_channels = 1;
    TensorRegisterFileSequencer& trf = unit.tensor_register_file_sequencer;
    trf.sequencer.source_shape =
        BufferShape{all_slices(), TaggedShape{}, TaggedShape{{label("T"), config.register_file_size}}, 8};
    trf.sequencer.element_type = w_type;
    trf.sequencer.projection = tu_test::projection(
        {axis(label("Co"), co, static_cast<std::int64_t>(mac)), axis(label("F"), 1, 0), axis(label("Ci"), mac, 1)});
    trf.mac_rows = rows;
    const Tensor filter = calculate(trf, file);
    const Tensor fed = calculate(unit.feed_buffer, x_rows.buffer);
    DotProductEngine& dpe = unit.dot_product_engine;
    dpe.input_shape = fed.shape;
    dpe.input_element_type = x_type;
    dpe.filter_element_type = w_type;
    dpe.head_contraction_mode = HeadContractionMode::ContractionByAdd{{0, 1}};
    dpe.tail_contraction_mode = TailContractionMode::ContractionByAdd{1};
    dpe.mac_rows = rows;
    program.operation_unit = unit;
    const Tensor products = calculate(dpe, fed.buffer, filter);

    GlobalAdderTree gat;
    gat.input_shape = output_shape(dpe);
    gat.element_type = ElementType::new_i32(1.0);
    gat.contraction_mode = GatContractionMode::GatAdd;
    gat.num_contraction_axes = 1;
    program.global_adder_tree = gat;
    const Tensor summed = calculate(gat, products.buffer);
    CastCompaction cast;
    cast.input_shape = summed.shape;
    cast.output_element_type = ElementType::new_i8(0, 1.0);
    cast.compaction_count = 4;
    program.cast_compaction = cast;
    const Tensor narrowed = calculate(cast, summed.buffer);
    TransposeEngine transpose;
    transpose.option = TransposeOption::TransposeNone{};
    transpose.input_shape = narrowed.shape;
    transpose.output_shape = narrowed.shape;
    transpose.element_type = narrowed.element_type;
    program.transpose_engine = transpose;
    const Tensor kept = calculate(transpose, narrowed.buffer);
    CommitUnit& commit = program.commit_unit;
    commit.input_shape = kept.shape;
    commit.input_element_type = kept.element_type;
    commit.axis_order = {0};
    commit.padding_info_map = {{}};
    commit.axis_info_map = {AxisInfo::Leaf{{label("M"), rows}, 0}};
    commit.output_tail_shape_alignment = rows;
    want = calculate_to_tensor(commit, kept.buffer).buffer;
  }
};

}  // namespace halcyte::conv_program
