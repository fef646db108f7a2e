#pragma once
// The rule that picks the connection to close past a bound is the one of Storage's lists.

#include "core/largest_holder.hpp"

namespace tavirin::net {

using tavirin::oldest_of_largest_holder;

}  // namespace tavirin::net
