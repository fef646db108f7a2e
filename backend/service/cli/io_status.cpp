/*
 * Turns a system error into a gRPC status in two lookups: a table search gives the kind, a switch
 * gives the code for it. status_from_io() chains the two and adds the error's text. Code that
 * meets a failure with no errno behind it can enter at the switch with a kind of its own.
 */
#include "service/cli/io_status.hpp"

#include <array>
#include <utility>

#include "async/os_error.hpp"
#include "discovery/log.hpp"

namespace tavirin::service::cli {

namespace {

using K = IoErrorKind;

// The size must match the entries: a larger one would leave zeroed pairs at the end, and a zeroed
// kind reads as NotFound, the first of the enum.
constexpr std::array<std::pair<std::errc, IoErrorKind>, 15> kinds{{
    {std::errc::no_such_file_or_directory, K::NotFound},
    {std::errc::permission_denied, K::PermissionDenied},
    {std::errc::operation_not_permitted, K::PermissionDenied},
    {std::errc::timed_out, K::TimedOut},
    {std::errc::connection_refused, K::ConnectionRefused},
    {std::errc::connection_reset, K::ConnectionReset},
    {std::errc::not_connected, K::NotConnected},
    {std::errc::address_in_use, K::AddrInUse},
    {std::errc::address_not_available, K::AddrNotAvailable},
    {std::errc::file_exists, K::AlreadyExists},
    {std::errc::connection_aborted, K::ConnectionAborted},
    {std::errc::invalid_argument, K::InvalidInput},
    {std::errc::broken_pipe, K::BrokenPipe},
    // EWOULDBLOCK is EAGAIN on Linux.
    {std::errc::resource_unavailable_try_again, K::WouldBlock},
    {std::errc::interrupted, K::Interrupted},
}};

}  // namespace

// EACCES and EPERM both give PermissionDenied; ENOSPC has no entry and ends as Other, so its
// status is UNKNOWN.
IoErrorKind io_error_kind(std::error_code error) {
    for (const auto& [condition, kind] : kinds) {
        if (async::is_os_error(error, condition)) return kind;
    }
    return K::Other;
}

grpc::StatusCode status_code_of(IoErrorKind kind) {
    using C = grpc::StatusCode;
    // Without a default label the compiler can warn about a kind that was added but given no code.
    switch (kind) {
        case K::NotFound:
            return C::NOT_FOUND;
        case K::PermissionDenied:
            return C::PERMISSION_DENIED;
        case K::TimedOut:
            return C::DEADLINE_EXCEEDED;
        case K::ConnectionRefused:
        case K::ConnectionReset:
        case K::NotConnected:
        case K::AddrInUse:
        case K::AddrNotAvailable:
            return C::UNAVAILABLE;
        case K::AlreadyExists:
            return C::ALREADY_EXISTS;
        case K::ConnectionAborted:
            return C::ABORTED;
        case K::InvalidData:
            return C::DATA_LOSS;
        case K::InvalidInput:
            return C::INVALID_ARGUMENT;
        case K::UnexpectedEof:
            return C::OUT_OF_RANGE;
        case K::BrokenPipe:
        case K::WouldBlock:
        case K::WriteZero:
        case K::Interrupted:
            return C::INTERNAL;
        case K::Other:
            break;
    }
    return C::UNKNOWN;
}

// No kind maps to OK, so the result is a failure whatever the error code holds: call this only
// after something has failed.
grpc::Status status_from_io(std::error_code error) {
    return grpc::Status(status_code_of(io_error_kind(error)), discovery::io_error_text(error));
}

}  // namespace tavirin::service::cli
