// Stand-ins for the tasks that are not built yet: each waits for the stop signal. A task's
// real body replaces its line here.
#include "core/storage.hpp"
#include "process/tasks.hpp"

namespace tavirin::process {
namespace {
// Taking the pointer by value keeps the store alive in the coroutine frame for the whole wait.
asio::awaitable<void> idle(std::shared_ptr<Storage> storage) {
    co_await storage->terminate_signal().wait();
}
}  // namespace

// This is a plain function, not a coroutine: its own pointer is gone once it returns, and the
// awaitable works because idle holds a copy. Nothing runs until the result is awaited or spawned.
asio::awaitable<void> save_config_continuously(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> notify_name_change(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> auto_remove_completed_outgoing_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> auto_remove_completed_incoming_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> auto_remove_completed_text_messages(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> prevent_screen_lock(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> copy_messages(std::shared_ptr<Storage> s) { return idle(s); }
// Like the others here, it ends normally once the stop signal fires, and until then it leaves the
// stored records alone.
asio::awaitable<void> transfer_outgoing_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> transfer_incoming_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> log_incoming_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> log_outgoing_files(std::shared_ptr<Storage> s) { return idle(s); }
asio::awaitable<void> deliver_text_messages(std::shared_ptr<Storage> s) { return idle(s); }

}  // namespace tavirin::process
