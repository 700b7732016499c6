#!/usr/bin/env bash
# Runs check-layers.sh over small trees of one source each and compares what
# it says with what it should.
set -euo pipefail
check=$(dirname "$0")/check-layers.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# case LABEL FILE LINE EXPECTED: FILE (under src/) holds LINE alone; EXPECTED
# is the check's complaint, or "ok".
case_of() {
  local label=$1 file=$2 line=$3 expected=$4 tree said status=0
  tree=$work/$label
  mkdir -p "$tree/src/$(dirname "$file")" "$tree/src/executor" "$tree/src/rt_core" "$tree/src/tu_model"
  printf '%s\n' "$line" >"$tree/src/$file"
  said=$(bash "$check" "$tree/src" 2>&1 >/dev/null) || status=$?
  if [ "$expected" = ok ]; then
    [ $status -eq 0 ] && [ -z "$said" ] && return
  else
    [ $status -ne 0 ] && [ "$said" = "$expected" ] && return
  fi
  echo "$label: expected [$expected], got status $status and [$said]" >&2
  failures=$((failures + 1))
}

case_of quoted-from-src executor/dispatch/a.cpp '#include "executor/arm/arms.hpp"' ok
case_of system-header executor/arm/a.cpp '#include <tbb/task_arena.h>' ok
case_of beside-the-file executor/tests/a.cpp '#include "fixtures.hpp"' ok
case_of level-above executor/arm/a.cpp '#include "executor/dispatch/calculate.hpp"' \
  'src/executor/arm/a.cpp:1: arm includes dispatch/calculate.hpp from dispatch, a level above it'
case_of relative-up executor/arm/a.cpp '#include "../dispatch/calculate.hpp"' \
  'src/executor/arm/a.cpp:1: includes "../dispatch/calculate.hpp" by a relative path: name it from src/'
case_of relative-twice-up executor/ops/conv/a.hpp '#include "../../dispatch/calculate.hpp"' \
  'src/executor/ops/conv/a.hpp:1: includes "../../dispatch/calculate.hpp" by a relative path: name it from src/'
case_of relative-here executor/arm/a.cpp '#include "./error.hpp"' \
  'src/executor/arm/a.cpp:1: includes "./error.hpp" by a relative path: name it from src/'
case_of through-dot-dot executor/arm/a.cpp '#include "executor/ops/../dispatch/calculate.hpp"' \
  'src/executor/arm/a.cpp:1: includes "executor/ops/../dispatch/calculate.hpp" by a relative path: name it from src/'
case_of indented-relative executor/arm/a.cpp '  #  include "../dispatch/calculate.hpp"' \
  'src/executor/arm/a.cpp:1: includes "../dispatch/calculate.hpp" by a relative path: name it from src/'
case_of relative-in-a-test npu_ir/tests/tflite/a.cpp '#include "../onnx/mutation.hpp"' \
  'src/npu_ir/tests/tflite/a.cpp:1: includes "../onnx/mutation.hpp" by a relative path: name it from src/'
case_of angle-executor executor/arm/a.cpp '#include <executor/dispatch/dispatch.hpp>' \
  'src/executor/arm/a.cpp:1: includes <executor/dispatch/dispatch.hpp>, a header of src/executor, in angle brackets: quote it'
case_of angle-other-component rt_core/common/a.cpp '#include <rt_core/session/session.hpp>' \
  'src/rt_core/common/a.cpp:1: includes <rt_core/session/session.hpp>, a header of src/rt_core, in angle brackets: quote it'

if [ $failures -ne 0 ]; then
  echo "check-layers-test: $failures case(s) failed" >&2
  exit 1
fi
echo "check-layers-test: every case as expected"
