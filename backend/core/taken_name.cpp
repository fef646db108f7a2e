#include "core/taken_name.hpp"

#include "core/partial_file.hpp"

namespace tavirin {

asio::awaitable<Result<void>> refuse_taken_name(OsServices& os, const std::string& name) {
    auto taken = co_await os.exists_in_downloads(name);
    if (!taken) co_return std::move(taken).error();
    if (!*taken) co_return Result<void>{};
    (void)co_await os.remove_in_downloads(partial_file_name(name));
    co_return TaError::user_friendly("already exists");
}

}  // namespace tavirin
