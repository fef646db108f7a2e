// The system's errors are read by value whatever category carries them: Asio's own
// ("asio.system"), the system's, or the generic one.

#include "async/os_error.hpp"

#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <cerrno>

#include "support/real_io_errors.hpp"

namespace tavirin::async {
namespace {

// The first five rows provoke real failures through the support helpers; the last two build the
// same EMFILE by hand in two categories, and both must give the same number and match the same
// condition.
TEST(OsError, RealAsioErrorsReadByTheirValue) {
    struct Case {
        const char* what;
        std::error_code error;
        int number;
        std::errc condition;
    };
    const Case cases[] = {
        {"refused connect", test_support::real_connection_refused(), ECONNREFUSED,
         std::errc::connection_refused},
        {"address in use", test_support::real_address_in_use(), EADDRINUSE,
         std::errc::address_in_use},
        {"broken pipe", test_support::real_broken_pipe(), EPIPE, std::errc::broken_pipe},
        {"would block", test_support::real_would_block(), EAGAIN,
         std::errc::resource_unavailable_try_again},
        {"missing path", test_support::real_local_connect_error("/nonexistent-tavirin/x"), ENOENT,
         std::errc::no_such_file_or_directory},
        {"system category", std::error_code(EMFILE, std::system_category()), EMFILE,
         std::errc::too_many_files_open},
        {"generic category", std::make_error_code(std::errc::too_many_files_open), EMFILE,
         std::errc::too_many_files_open},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A helper that failed to provoke its error would hand back an empty code; stop there
        // rather than compare it.
        ASSERT_TRUE(c.error);
        EXPECT_EQ(os_error_number(c.error), c.number);
        EXPECT_TRUE(is_os_error(c.error, c.condition));
        // No row carries EINTR, so this catches a comparison that says yes to everything.
        EXPECT_FALSE(is_os_error(c.error, std::errc::interrupted));
    }
    // EWOULDBLOCK is EAGAIN on Linux: both names match.
    EXPECT_TRUE(is_os_error(test_support::real_would_block(), std::errc::operation_would_block));
}

// An empty code gives no number rather than 0. Asio's eof has a value, but in a category of its
// own: the last check casts that very value to std::errc, so the numbers agree and only the
// category can make the answer false.
TEST(OsError, ErrorsThatAreNoSystemErrorHaveNoNumber) {
    EXPECT_EQ(os_error_number(std::error_code()), std::nullopt);
    EXPECT_EQ(os_error_number(asio::error::eof), std::nullopt);
    EXPECT_FALSE(is_os_error(asio::error::eof, static_cast<std::errc>(asio::error::eof)));
}

}  // namespace
}  // namespace tavirin::async
