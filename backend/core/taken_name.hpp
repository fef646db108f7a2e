#pragma once
// A received file never replaces a file of its name in the downloads folder.

#include <asio/awaitable.hpp>
#include <string>

#include "core/os_services.hpp"
#include "core/result.hpp"

namespace tavirin {

// Fails with UserFriendly "already exists" while the downloads folder holds `name`; checked at
// the start of every attempt, before any byte flows. The partial file an earlier attempt left
// of it could never be committed, so it goes then too. A failed look answers its own error.
asio::awaitable<Result<void>> refuse_taken_name(OsServices& os, const std::string& name);

}  // namespace tavirin
