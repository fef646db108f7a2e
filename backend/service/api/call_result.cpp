/*
 * Renders a gRPC status as one line of text. status_text joins the code's name, the quoted message
 * and the detail bytes, and takes the name from status_code_name; both depend on nothing but their
 * argument.
 */
#include "service/api/call_result.hpp"

#include <fmt/format.h>

#include "core/ta_error.hpp"

namespace tavirin::service::api {

std::string status_code_name(grpc::StatusCode code) {
    switch (code) {
        case grpc::StatusCode::OK:
            return "Ok";
        case grpc::StatusCode::CANCELLED:
            return "Cancelled";
        case grpc::StatusCode::UNKNOWN:
            return "Unknown";
        case grpc::StatusCode::INVALID_ARGUMENT:
            return "InvalidArgument";
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return "DeadlineExceeded";
        case grpc::StatusCode::NOT_FOUND:
            return "NotFound";
        case grpc::StatusCode::ALREADY_EXISTS:
            return "AlreadyExists";
        case grpc::StatusCode::PERMISSION_DENIED:
            return "PermissionDenied";
        case grpc::StatusCode::RESOURCE_EXHAUSTED:
            return "ResourceExhausted";
        case grpc::StatusCode::FAILED_PRECONDITION:
            return "FailedPrecondition";
        case grpc::StatusCode::ABORTED:
            return "Aborted";
        case grpc::StatusCode::OUT_OF_RANGE:
            return "OutOfRange";
        case grpc::StatusCode::UNIMPLEMENTED:
            return "Unimplemented";
        case grpc::StatusCode::INTERNAL:
            return "Internal";
        case grpc::StatusCode::UNAVAILABLE:
            return "Unavailable";
        case grpc::StatusCode::DATA_LOSS:
            return "DataLoss";
        case grpc::StatusCode::UNAUTHENTICATED:
            return "Unauthenticated";
        // The code is a plain number on the wire and may lie outside the named ones, so it is
        // shown as it is: 42 gives "Code(42)".
        default:
            return fmt::format("Code({})", static_cast<int>(code));
    }
}

std::string status_text(const grpc::Status& status) {
    std::string details = "[";
    for (std::size_t i = 0; i < status.error_details().size(); ++i) {
        if (i > 0) details += ", ";
        // The details are binary, so they are listed as decimal bytes: 0x08 0xff gives "[8, 255]",
        // and none gives "[]". The cast matters because fmt prints a plain char as a character and
        // an unsigned char as a number.
        details += fmt::format("{}", static_cast<unsigned char>(status.error_details()[i]));
    }
    details += "]";
    // grpc::Status carries no metadata, so that part is fixed text; the doubled braces are fmt's
    // escape for "{}".
    return fmt::format("status: {}, message: {}, details: {}, metadata: {{}}",
                       status_code_name(status.error_code()), debug_quote(status.error_message()),
                       details);
}

}  // namespace tavirin::service::api
