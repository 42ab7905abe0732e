// One visitor out of several lambdas, for std::visit over a variant's alternatives.
#pragma once

namespace pelk {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace pelk
