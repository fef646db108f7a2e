/*
 * Sets up the process's logging in one pass: a sink gets the line format, is installed together
 * with the level rules, and then also receives what gRPC and protobuf log, through loggers named
 * after them. The console variant only picks colours and a sink and leaves the rest to the shared
 * set-up.
 */
#include "desktop/logger.hpp"

#include <grpc/support/log.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include "core/proto_log.hpp"
#include "desktop/colour.hpp"
#include "net/log.hpp"

namespace tavirin::desktop {
namespace {

void grpc_to_logger(gpr_log_func_args* args) {
    // Info is the fallback: a severity that is neither error nor debug is logged as info.
    auto level = spdlog::level::info;
    if (args->severity == GPR_LOG_SEVERITY_ERROR) level = spdlog::level::err;
    if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = spdlog::level::debug;
    net::logger("grpc")->log(level, "{}", args->message);
}

}  // namespace

void init_logger_with(spdlog::sink_ptr sink) {
    // The format is set before the install call below, which moves the sink away.
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        log_line_pattern, spdlog::pattern_time_type::utc));
    net::install_log_config(default_log_level, {{own_log_prefix, spdlog::level::trace}},
                            {std::move(sink)});
    // Library targets are written from Error up; gRPC need not even format the rest.
    gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);
    gpr_set_log_function(grpc_to_logger);
    route_protobuf_logs(net::logger("protobuf"));
    net::logger("tavirin_desktop_utils")->trace("logger is initialized");
}

void init_logger() {
    auto choice = colours_enabled_by_env(process_env(), stdout_is_terminal);
    auto mode = colours_wanted(choice) ? spdlog::color_mode::always : spdlog::color_mode::never;
    init_logger_with(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode));
}

}  // namespace tavirin::desktop
