#pragma once
// The shape kinds without labels: `UnlabeledShape` (a plain list of sizes),
// `DynamicShape` (sizes known only at run time: `Determined` carries them,
// `Undetermined` only the number of axes) and `WrappedScalarShape` (a scalar
// presented as a tensor, no axes). Plain values.

#include <cstdint>
#include <string>
#include <variant>

#include "base/text.hpp"
#include "nd/dims.hpp"

namespace halcyte {

struct UnlabeledShape {
  nd::Shape sizes;
  friend bool operator==(const UnlabeledShape&, const UnlabeledShape&) = default;
};

class DynamicShape {
 public:
  struct Determined {
    nd::Shape sizes;
    friend bool operator==(const Determined&, const Determined&) = default;
  };
  struct Undetermined {
    std::uint64_t ndim = 0;
    friend bool operator==(const Undetermined&, const Undetermined&) = default;
  };
  using Variant = std::variant<Determined, Undetermined>;

  DynamicShape(Determined v) : value_(std::move(v)) {}
  DynamicShape(Undetermined v) : value_(v) {}

  const Variant& variant() const noexcept { return value_; }
  Variant& variant_mut() noexcept { return value_; }
  // The sizes of a determined shape; null for an undetermined one.
  const nd::Shape* sizes() const noexcept;

  friend bool operator==(const DynamicShape&, const DynamicShape&) = default;

 private:
  Variant value_;
};

struct WrappedScalarShape {
  friend bool operator==(const WrappedScalarShape&, const WrappedScalarShape&) = default;
};

// Display: "[2, 3]"; "[2, 3] (dynamic)", "[?, ?] (dynamic)";
// "WrappedScalarShape". Debug: "UnlabeledShape { sizes: [2, 3] }";
// "Determined { sizes: [2, 3] }", "Undetermined { ndim: 2 }";
// "WrappedScalarShape".
std::string display(const UnlabeledShape& shape);
std::string debug(const UnlabeledShape& shape, DebugForm form = DebugForm::Plain);
std::string display(const DynamicShape& shape);
std::string debug(const DynamicShape& shape, DebugForm form = DebugForm::Plain);
std::string display(const WrappedScalarShape& shape);
std::string debug(const WrappedScalarShape& shape, DebugForm form = DebugForm::Plain);

}  // namespace halcyte
