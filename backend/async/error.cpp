#include "async/error.hpp"

#include <asio/error.hpp>
#include <string>

namespace tavirin::async {
namespace {

class Category final : public std::error_category {
public:
    const char* name() const noexcept override { return "tavirin.async"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::background_task_failed:
                return "background task failed";
            case Errc::task_cancelled:
                return "task was cancelled";
        }
        return "unknown async error";
    }
};

}  // namespace

const std::error_category& error_category() {
    static const Category category;
    return category;
}

std::error_code make_error_code(Errc e) {
    return {static_cast<int>(e), error_category()};
}

bool is_aborted(const std::error_code& ec) {
    return ec == asio::error::operation_aborted;
}

}  // namespace tavirin::async
