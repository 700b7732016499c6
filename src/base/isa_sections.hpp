#pragma once
// The target options of the house's vector instruction sets, one list a
// set. Code for a set goes between its HALCYTE_ISA_<SET>_BEGIN and _END at
// namespace scope (cmake/halcyte.cmake then compiles its source outside the
// unity units), and runs only where the processor has the set: the
// executor's kernel_isa() (executor/ops/common/kernel_choice.hpp), the
// transposes' TransposeIsa (nd/transpose.hpp), the ALU's AluIsa and the
// einsum engine's EinsumIsa choose by what it reports.
//
// AVX2 comes with FMA, which every processor that has AVX2 has beside it,
// so that the float rows' fused multiply-adds (the executor's row_lanes.hpp)
// inline into any AVX2 kernel. Nothing becomes one unless a kernel asks for
// it: the project compiles with -ffp-contract=off, and a kernel that asks
// checks that the processor fuses them first.
//
// AVX-512 is F, VL, BW and DQ, the four a choice of it looks for, and the
// write prefetch every processor with them has; its VNNI form adds the
// 8-bit dot products, for kernels behind the executor's dot_products_on().
// Under either, the compiler's own intrinsics seed their results with an
// undefined value, which its flow analysis then reports as read
// uninitialized.

#define HALCYTE_ISA_PRAGMA_(text) _Pragma(#text)
#define HALCYTE_ISA_TARGET_(...) _Pragma("GCC push_options") HALCYTE_ISA_PRAGMA_(GCC target(__VA_ARGS__))
#define HALCYTE_ISA_AVX512_OPTIONS_ "avx512f,avx512vl,avx512bw,avx512dq,prfchw"
#define HALCYTE_ISA_QUIET_UNDEFINED_                                                         \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")

#define HALCYTE_ISA_AVX2_BEGIN HALCYTE_ISA_TARGET_("avx2,fma")
#define HALCYTE_ISA_AVX2_END _Pragma("GCC pop_options")

#define HALCYTE_ISA_AVX512_BEGIN HALCYTE_ISA_TARGET_(HALCYTE_ISA_AVX512_OPTIONS_) HALCYTE_ISA_QUIET_UNDEFINED_
#define HALCYTE_ISA_AVX512_END _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")

#define HALCYTE_ISA_AVX512_VNNI_BEGIN \
  HALCYTE_ISA_TARGET_(HALCYTE_ISA_AVX512_OPTIONS_, "avx512vnni") HALCYTE_ISA_QUIET_UNDEFINED_
#define HALCYTE_ISA_AVX512_VNNI_END HALCYTE_ISA_AVX512_END
