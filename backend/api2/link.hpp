#pragma once
// The api2 layer as Storage sees it (core/api2_link.hpp): records and connections are made
// here, on the back end's runtime, with a weak handle on the store. Every control connection
// reads its frames within `frames`, the back end's one budget of unfinished frames.

#include <memory>

#include "api2/frame_budget.hpp"
#include "api2/handlers.hpp"
#include "async/runtime.hpp"
#include "core/api2_link.hpp"

namespace tavirin::api2 {

std::shared_ptr<Api2Link> make_link(const async::Handle& runtime, std::weak_ptr<Storage> storage,
                                    TransferHandlers transfer = {},
                                    FrameBudget frames = FrameBudget());

}  // namespace tavirin::api2
