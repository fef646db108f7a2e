/*
 * Gives the toolkit's error codes their category and texts, and tells cancellations from real
 * failures, whether they arrive as an error code or as an exception.
 */
#include "async/error.hpp"

#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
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
        // Reached by values outside Errc, such as 0 or 3.
        return "unknown async error";
    }
};

}  // namespace

const std::error_category& error_category() {
    // Never destroyed: tasks are still cancelled while an exit handler stops the back end.
    static const auto* category = new Category;
    return *category;
}

// std::error_code finds this by argument-dependent lookup, so an Errc converts to it implicitly.
std::error_code make_error_code(Errc e) {
    return {static_cast<int>(e), error_category()};
}

bool is_aborted(const std::error_code& ec) {
    return ec == asio::error::operation_aborted;
}

bool is_cancellation(const std::exception_ptr& error) {
    // Nested groups nest multiple_exceptions; the depth bound keeps a pathological chain finite.
    std::exception_ptr current = error;
    // A null pointer skips the loop and yields false, as does a chain still nested after 16
    // levels.
    for (int depth = 0; current && depth < 16; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const std::system_error& e) {
            return is_aborted(e.code());
        } catch (const asio::multiple_exceptions& e) {
            // Unwraps one level; the next pass rethrows the inner exception and classifies that.
            current = e.first_exception();
        } catch (...) {
            return false;
        }
    }
    return false;
}

}  // namespace tavirin::async
