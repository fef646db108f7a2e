#pragma once
// A platform I/O error as the status of a failed call: its errno gives a kind, the kind a
// status code, and the error's text ("Permission denied (os error 13)") is the message.

#include <grpcpp/support/status.h>

#include <system_error>

namespace tavirin::service::cli {

enum class IoErrorKind {
    NotFound,
    PermissionDenied,
    TimedOut,
    ConnectionRefused,
    ConnectionReset,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    AlreadyExists,
    ConnectionAborted,
    InvalidData,
    InvalidInput,
    UnexpectedEof,
    BrokenPipe,
    WouldBlock,
    WriteZero,
    Interrupted,
    Other,
};

// The kind of a system error; errors with no kind of their own are Other. (InvalidData,
// UnexpectedEof and WriteZero are never the system's: code reports them.)
IoErrorKind io_error_kind(std::error_code error);

grpc::StatusCode status_code_of(IoErrorKind kind);

grpc::Status status_from_io(std::error_code error);

}  // namespace tavirin::service::cli
