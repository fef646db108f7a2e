/*
 * Reduces an error code to a plain errno number, then judges the number alone, so its category no
 * longer matters. For a failed accept, Asio's cancellation is recognised on the code itself first,
 * and a switch on the number sorts the rest.
 */
#include "async/os_error.hpp"

#include <asio/error.hpp>
#include <cerrno>

namespace tavirin::async {

std::optional<int> os_error_number(const std::error_code& error) {
    if (!error) return std::nullopt;
    const std::error_category& category = error.category();
    if (category == std::system_category() || category == std::generic_category() ||
        category == asio::error::get_system_category()) {
        return error.value();
    }
    // A category with no generic equivalent yields a condition in its own category, so its value
    // is not mistaken for an errno.
    const std::error_condition condition = error.default_error_condition();
    if (condition.category() == std::generic_category()) return condition.value();
    return std::nullopt;
}

bool is_os_error(const std::error_code& error, std::errc condition) {
    const auto number = os_error_number(error);
    return number && *number == static_cast<int>(condition);
}

AcceptFailure classify_accept_failure(const std::error_code& error) {
    // Comes before the switch, whose default would report a cancelled accept as Other.
    if (error == asio::error::operation_aborted) return AcceptFailure::Aborted;
    const auto number = os_error_number(error);
    if (!number) return AcceptFailure::Other;
    switch (*number) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return AcceptFailure::ResourceShortage;
        // Linux passes the pending network errors of the new socket on through accept; they
        // are the connection's, not the listener's.
        case ECONNABORTED:
        case ECONNRESET:
        case EPROTO:
        case EPERM:
        case ETIMEDOUT:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case ENONET:
        case ENOPROTOOPT:
        case EOPNOTSUPP:
        // Neither of these casts doubt on the listener, so they share the answer that leads to
        // another accept.
        case EAGAIN:
        case EINTR:
            return AcceptFailure::ConnectionGone;
        default:
            return AcceptFailure::Other;
    }
}

}  // namespace tavirin::async
