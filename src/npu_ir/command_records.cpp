/*
 * Holds the HALCYTE_WIRE_DEFINE line matching each HALCYTE_WIRE_DECLARE in the header, plus the
 * name lookup.
 */
#include "npu_ir/command_records.hpp"

namespace halcyte {

HALCYTE_WIRE_DEFINE(Command)
HALCYTE_WIRE_DEFINE(SharedOutput)
HALCYTE_WIRE_DEFINE(CommandOutputs)
HALCYTE_WIRE_DEFINE(TavrinCommandKind)

std::string_view display(const Command& command) { return command.variant_name(); }

}  // namespace halcyte
