#pragma once
// The object form of a TFLite model (tflite::ModelT and its parts), generated
// from tflite_schema.fbs. Include it only where the model's fields are read.

#include "npu_ir/tflite/tflite_schema_generated.h"
