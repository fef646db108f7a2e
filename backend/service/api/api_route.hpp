#pragma once
// The path routing of the peer service: each of its five paths runs its method's call; any
// other path is answered "unimplemented" (status 12, no body) without its body being read.

#include <memory>
#include <string_view>

#include "service/api/api_service.hpp"
#include "service/api/server_call.hpp"

namespace tavirin::service::api {

enum class ApiMethod { Bye, Hello, SendFile, ResumeOutgoingFile, SendMessage };

// The method of a request path; the query, if any, is no part of the path. The match is exact
// and case-sensitive.
std::optional<ApiMethod> api_method(std::string_view path);

// The route that the peer server runs for every call.
CallRoute api_route(std::shared_ptr<const ApiService> service);

}  // namespace tavirin::service::api
