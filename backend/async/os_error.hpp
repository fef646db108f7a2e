#pragma once
// The system's errors by their value, whatever category carries them.
//
// Standalone Asio reports socket errors under a category of its own ("asio.system") whose
// codes compare equal to no std::errc: a real EMFILE from an accept is not
// std::errc::too_many_files_open. Every question about what an I/O error was goes through
// here, so that an error of the system reads the same from Asio, from errno and from the
// standard library.

#include <optional>
#include <system_error>

namespace tavirin::async {

// The errno an error code carries: its value under the system's, the generic or Asio's own
// system category, or the value of a generic condition that another category maps it to.
// Nothing for an error that is no system error (Asio's end of file, gRPC's, ours).
std::optional<int> os_error_number(const std::error_code& error);

// Whether `error` is the system's `condition`, compared by value.
bool is_os_error(const std::error_code& error, std::errc condition);

// What a failed accept says about the listener.
enum class AcceptFailure {
    // The connection went (or the network under it) before it was taken: take the next one.
    ConnectionGone,
    // No descriptor or memory for the new socket: wait for some to be freed, then go on.
    ResourceShortage,
    // The listening socket was closed or cancelled under the wait.
    Aborted,
    // Anything else: the listening socket itself is in doubt.
    Other,
};
AcceptFailure classify_accept_failure(const std::error_code& error);

}  // namespace tavirin::async
