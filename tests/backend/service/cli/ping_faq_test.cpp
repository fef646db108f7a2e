// PingSweep (refused without a network, a real sweep in a network namespace, the status of an
// I/O error) and the FAQ page.

#include <algorithm>
#include <cerrno>
#include <set>

#include "cli_fixture.hpp"
#include "netns/netns.hpp"
#include "service/cli/faq.hpp"
#include "service/cli/io_status.hpp"
#include "service/cli/ping_sweep.hpp"
#include "support/real_io_errors.hpp"

namespace tavirin::service::cli {
namespace {

using testing::CliTest;

// Fetches the page through the real stub, then checks it against the function that builds it and
// against fixed pieces of its text.
TEST_F(CliTest, FaqAnswersTheHelpPage) {
    ::cli::FaqRep reply;
    grpc::ClientContext context;
    // The deadline bounds the call, so a service that never answers fails the test and does not
    // hang it.
    context.set_deadline(testing::soon());
    ASSERT_TRUE(stub->Faq(&context, ::cli::FaqReq(), &reply).ok());
    const std::string& page = reply.html();
    // This alone would still pass if the page itself changed, since both sides would change
    // together; the checks below hold the text, so a new version number or port has to be changed
    // here too.
    EXPECT_EQ(page, faq_html());
    EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 39);
    EXPECT_TRUE(
        page.starts_with("\n<!DOCTYPE html>\n<html lang=\"en\">\n\n<body>\n"
                         "    <p><b> Current version: 1.5.4</b></p>\n"
                         "    <p></p>\n    <br />\n    \n"));
    EXPECT_NE(page.find("\n    <p><b>Some firewalls may block traffic, in this case you would "
                        "see \"couldn't send file\" error.</b>\n    The app uses port 37789 for "
                        "communication, try to open it in your firewall settings for local "
                        "network.\n"),
              std::string::npos);
    EXPECT_TRUE(page.ends_with("    <br />\n</body>\n</html>\n    "));
}

TEST_F(CliTest, PingSweepWithoutANetworkFailsWithAPlainText) {
    // The refusal below depends on the loopback address being the current interface; if the
    // fixture held another one, the test would be about something else.
    ASSERT_EQ(storage->current_interface().inet.address.to_string(), "127.0.0.1");
    grpc::ClientContext context;
    context.set_deadline(testing::soon());
    // Opening a server stream returns a reader even when the call is refused. The refusal shows
    // only as a first Read that gives nothing, and Finish then tells the reason.
    auto reader = stub->PingSweep(&context, ::cli::PingSweepReq());
    ::cli::PingSweepRep reply;
    EXPECT_FALSE(reader->Read(&reply));
    const grpc::Status status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), "probably, the device is not connected to a network");
}

// Goes from a raw errno through std::system_category to the gRPC code. Several errnos share a
// code, and the last three rows show that a valid errno can still end as UNKNOWN.
TEST(IoStatus, ErrnoGivesKindAndCode) {
    using C = grpc::StatusCode;
    struct Case {
        int err;
        C code;
    };
    const Case cases[] = {
        {ENOENT, C::NOT_FOUND},
        {EACCES, C::PERMISSION_DENIED},
        {EPERM, C::PERMISSION_DENIED},
        {ETIMEDOUT, C::DEADLINE_EXCEEDED},
        {ECONNREFUSED, C::UNAVAILABLE},
        {ECONNRESET, C::UNAVAILABLE},
        {ENOTCONN, C::UNAVAILABLE},
        {EADDRINUSE, C::UNAVAILABLE},
        {EADDRNOTAVAIL, C::UNAVAILABLE},
        {EEXIST, C::ALREADY_EXISTS},
        {ECONNABORTED, C::ABORTED},
        {EINVAL, C::INVALID_ARGUMENT},
        {EPIPE, C::INTERNAL},
        {EAGAIN, C::INTERNAL},
        {EINTR, C::INTERNAL},
        {EAFNOSUPPORT, C::UNKNOWN},
        {ENOTDIR, C::UNKNOWN},
        {ENOMEM, C::UNKNOWN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_from_io(std::error_code(c.err, std::system_category())).error_code(),
                  c.code)
            << c.err;
    }
    // The kinds that only code reports.
    EXPECT_EQ(status_code_of(IoErrorKind::InvalidData), C::DATA_LOSS);
    EXPECT_EQ(status_code_of(IoErrorKind::UnexpectedEof), C::OUT_OF_RANGE);
    EXPECT_EQ(status_code_of(IoErrorKind::WriteZero), C::INTERNAL);
    // The message is the system's text followed by the number: EACCES is 13 on Linux, hence "(os
    // error 13)".
    EXPECT_EQ(status_from_io(std::error_code(EACCES, std::system_category())).error_message(),
              "Permission denied (os error 13)");
}

// The status of errors as Asio reports them from real socket calls.
TEST(IoStatus, RealAsioErrorsGetTheirStatus) {
    using C = grpc::StatusCode;
    struct Case {
        const char* what;
        std::error_code error;
        C code;
        const char* message;
    };
    // The failing calls all run while this table is built, before the first check. The numbers in
    // the messages are Linux errno values, for example 111 for ECONNREFUSED.
    const Case cases[] = {
        {"refused", test_support::real_connection_refused(), C::UNAVAILABLE,
         "Connection refused (os error 111)"},
        {"address in use", test_support::real_address_in_use(), C::UNAVAILABLE,
         "Address already in use (os error 98)"},
        {"broken pipe", test_support::real_broken_pipe(), C::INTERNAL, "Broken pipe (os error 32)"},
        {"would block", test_support::real_would_block(), C::INTERNAL,
         "Resource temporarily unavailable (os error 11)"},
        {"missing path", test_support::real_local_connect_error("/nonexistent-tavirin/x"),
         C::NOT_FOUND, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure, since the two checks below look alike for each of them.
        SCOPED_TRACE(c.what);
        const grpc::Status status = status_from_io(c.error);
        EXPECT_EQ(status.error_code(), c.code);
        EXPECT_EQ(status.error_message(), c.message);
    }
}

// Device 0 sweeps 192.0.2.0/29; itself (192.0.2.1) and device 1 (192.0.2.2) answer.
class PingSweepNetwork : public netns::NetnsTest {
protected:
    // Two devices: one sweeps and the other is there to answer it.
    PingSweepNetwork() : NetnsTest(2) {}
};

TEST_F(PingSweepNetwork, EachAnsweringAddressOnceThenTheEnd) {
    std::unique_ptr<async::Runtime> runtime;
    auto os = std::make_shared<fakes::FakeOs>();
    auto storage = std::make_shared<Storage>(async::Signal(), os);
    storage->set_current_interface(NetworkInterface{netns::interface_name,
                                                    NetworkInterfaceType::Ethernet,
                                                    Ipv4Inet{device(0).address(), 29}, true});
    const CliService service{storage};
    // Declared outside the lambda, as the runtime is, so that both outlive the run inside the
    // namespace.
    StreamResult opened = grpc::Status::OK;
    // The runtime's workers and the sweep's socket are made inside the namespace.
    device(0).run([&] {
        // On Linux a new thread inherits the network namespace of the thread that makes it, and a
        // socket stays in the one it was opened in, so the reads below can be awaited from
        // outside.
        runtime = std::make_unique<async::Runtime>(async::RuntimeOptions{.workers = 1});
        opened = ping_sweep(service, ::cli::PingSweepReq());
    });
    ASSERT_TRUE(opened.ok()) << opened.status().error_message();
    std::unique_ptr<ReplyStream> stream = std::move(opened).value();
    std::vector<std::string> answered;
    // Reads until the stream gives an empty value, its normal end; each value before that is one
    // serialized reply.
    for (;;) {
        auto next = async::block_on(runtime->handle(), stream->next());
        ASSERT_TRUE(next.ok());
        if (!*next) break;
        ::cli::PingSweepRep reply;
        ASSERT_TRUE(reply.ParseFromString(**next));
        answered.push_back(reply.ip());
    }
    // Answers may come in either order, so they are sorted first. A vector, unlike a set, keeps
    // duplicates: .1, .1, .2 would fail the comparison.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"192.0.2.1", "192.0.2.2"}));
    // The stream goes first, while the runtime that its reads ran on still works.
    stream.reset();
    runtime->shutdown();
}

}  // namespace
}  // namespace tavirin::service::cli
