// One visitor out of several lambdas, for std::visit over a variant: each alternative goes to the
// lambda that takes it, and an alternative that none takes does not compile.
//
//   std::visit(zorv_core::Overloaded{[](Minimize) { ... }, [](SetTitle const& t) { ... }}, command);
#pragma once

namespace zorv_core {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zorv_core
