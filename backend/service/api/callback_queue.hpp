#pragma once
// gRPC 1.51 drives the callbacks of client calls through one shared completion queue with
// threads of its own, made when the first channel makes a callback call and torn down when
// the last such channel goes. Tearing it down and making it anew, as channels of one call
// each do all the time, frees it twice inside gRPC. One channel that lives as long as the
// process keeps that queue alive, so it is made once and never torn down.

namespace tavirin::service::api {

// Idempotent and thread-safe; every client entry calls it before its first call.
void hold_callback_queue();

}  // namespace tavirin::service::api
