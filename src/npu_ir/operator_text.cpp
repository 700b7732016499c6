// The display form of operators; each alternative's own part is in
// operator_ops_impl.hpp.

#include "npu_ir/operator.hpp"
#include "npu_ir/operator_ops.hpp"

namespace halcyte {

std::string display(const OperatorOption& option) { return operator_ops(option.index()).display(option); }

std::string display(const Operator& op) {
  std::string out = display(op.option);
  out += '\n';
  std::string_view rest = op.name;
  bool first = true;
  while (true) {
    const auto slash = rest.find('/');
    out += first ? "name: " : "  /";
    out += rest.substr(0, slash);
    out += '\n';
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace halcyte
