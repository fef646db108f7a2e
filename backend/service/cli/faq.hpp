#pragma once
// The help page that the front end shows in its help dialog, and the Faq method that answers it.

#include <asio/awaitable.hpp>
#include <string>

#include "cli.pb.h"
#include "core/result.hpp"
#include "service/cli/cli_service.hpp"

namespace tavirin::service::cli {

// The same page on every call: the version, what happens to finished transfers and texts, and
// what to try when no device shows up.
std::string faq_html();

asio::awaitable<Result<::cli::FaqRep>> faq(const CliService& service, ::cli::FaqReq request);

}  // namespace tavirin::service::cli
