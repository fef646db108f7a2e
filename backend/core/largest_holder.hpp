#pragma once
// Which entry makes room once a bound is reached (connections; the full lists of known devices
// and peers make the same choice from an index kept up to date, storage_room.hpp): the oldest of
// the address that holds the most. A host that floods a port or a list, however fast, then
// pushes out only its own entries, and a peer's keeps its place.

#include <algorithm>
#include <cstddef>
#include <map>
#include <type_traits>

namespace tavirin {

// Among the entries of [first, last), oldest first, that `eligible` accepts: the first one of
// the address (`address_of`) that holds the most, each entry weighing `weight_of(entry)` (its
// bytes, where a bound is on bytes); `last` when none is eligible.
template <class It, class AddressOf, class Eligible, class WeightOf>
It oldest_of_largest_holder(It first, It last, AddressOf address_of, Eligible eligible,
                            WeightOf weight_of) {
    using Address = std::remove_cvref_t<decltype(address_of(*first))>;
    std::map<Address, std::size_t> held;
    std::size_t most = 0;
    for (It it = first; it != last; ++it) {
        if (eligible(*it)) most = std::max(most, held[address_of(*it)] += weight_of(*it));
    }
    return std::find_if(first, last, [&](const auto& entry) {
        return eligible(entry) && held[address_of(entry)] == most;
    });
}

// The same, each entry counting once: the address that holds the most entries.
template <class It, class AddressOf, class Eligible>
It oldest_of_largest_holder(It first, It last, AddressOf address_of, Eligible eligible) {
    return oldest_of_largest_holder(first, last, address_of, eligible,
                                    [](const auto&) { return std::size_t{1}; });
}

}  // namespace tavirin
