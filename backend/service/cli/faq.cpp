/*
 * Fills a fixed HTML template with the version text and the peer port, and wraps the result as the
 * reply of the Faq call. Neither function keeps state, so calls may overlap and need no order.
 */
#include "service/cli/faq.hpp"

#include <fmt/format.h>

#include "core/peer_port.hpp"
#include "core/version.hpp"

namespace tavirin::service::cli {

namespace {

// Four insertion points: a head (none), the version, a notice (none), the peer port. Leading
// blanks and line breaks are part of the page.
constexpr const char* page = R"(
<!DOCTYPE html>
<html lang="en">
{}
<body>
    <p><b> Current version: {}</b></p>
    <p></p>
    <br />
    {}
    <p>When a file completes transferring, the message will be removed after a short time.</p>
    <p>When received, text messages are automatically copied to the clipboard and
       disposed after a short time.</p>
    <p></p>
    <br />
    <p><b>If you don't see any devices in the Peer List, follow these steps:</b>
    <ul>
        <li>The app must be open on all devices you want to communicate with.</li>
        <li>Ensure that the devices you want to connect are on the same network.
            You can verify and fix this by checking the network settings in the app.</li>
        <li>If you still don't see any devices, the reason might be that your network restricts peer discovery.
            This is common with public Wi-Fi networks, such as those in hotels, airports, etc.
            To workaround this, you can create a Hotspot on your phone and connect the other devices to it.</li>
    </ul>
    </p>
    <p></p>
    <br />
    <p><b>Some firewalls may block traffic, in this case you would see "couldn't send file" error.</b>
    The app uses port {} for communication, try to open it in your firewall settings for local network.
    </p>
    <p></p>
    <br />
    <p><b>This app is not recommended for transferring sensitive data on untrusted networks.</b>
        The app doesn't encrypt the data, so anyone on the network can intercept it.
        Don't use this app on public Wi-Fi networks.
    </p>
    <p></p>
    <br />
</body>
</html>
    )";

}  // namespace

std::string faq_html() {
    // fmt::runtime moves the check of the template from the build to the call: a {} without an
    // argument throws fmt::format_error here. The arguments go in by position and are not escaped
    // for HTML, and a literal brace added to the page must be doubled.
    return fmt::format(fmt::runtime(page), "", current_version_text, "", peer_port);
}

// Neither parameter is used: the port on the page is the constant tavirin::peer_port, not the
// service's own peer_port field, so a service pointed at another port shows the same page.
asio::awaitable<Result<::cli::FaqRep>> faq(const CliService&, ::cli::FaqReq) {
    ::cli::FaqRep reply;
    reply.set_html(faq_html());
    co_return reply;
}

}  // namespace tavirin::service::cli
