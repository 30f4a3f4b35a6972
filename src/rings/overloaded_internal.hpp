#pragma once

// One visitor made of several lambdas, for std::visit over the collection core's tagged records.

namespace rings::detail {

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

} // namespace rings::detail
