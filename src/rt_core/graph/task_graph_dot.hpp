#pragma once
// Where the compiler writes a Graphviz rendering of a session's graph: asked
// for through the environment switch ENABLE_DOT_GRAPH (only its presence
// counts), the path goes into the session's model configuration and travels
// with the registration to the compile step.

#include <optional>
#include <string>

#include "rt_core/common/session_records.hpp"

namespace halcyte {

// With the switch on: "<name>.dot" (relative) with a name, else the current
// directory joined with 7 random letters or digits and ".dot". Otherwise the
// configuration is returned unchanged.
ModelConfig write_dot_graph(ModelConfig config, const std::optional<std::string>& name);

}  // namespace halcyte
