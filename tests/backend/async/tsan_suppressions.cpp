// The system's gRPC, Abseil and protobuf libraries are not instrumented: ThreadSanitizer cannot
// see how they hand calls, messages and callbacks from one of their threads to another, so every
// object that travels that way (the call's own state, requests and replies) looks raced. Reports
// that gRPC's dispatch threads take part in are therefore ignored, and so are the libc calls these
// libraries make, and races whose last frame is gRPC's own header code. The toolkit itself is
// checked by every other test of this binary, none of which touches gRPC.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
    return "race:libgrpc.so\n"
           "race_top:grpc::internal::\n"
           "race_top:/usr/include/grpcpp/\n"
           "race:libgrpc++.so\n"
           "race:libgpr.so\n"
           "called_from_lib:libgrpc.so\n"
           "called_from_lib:libgrpc++.so\n"
           "called_from_lib:libgpr.so\n"
           "called_from_lib:libupb.so\n"
           "called_from_lib:libprotobuf.so\n"
           "called_from_lib:libabsl_base.so\n"
           "called_from_lib:libabsl_cord.so\n"
           "called_from_lib:libabsl_cord_internal.so\n"
           "called_from_lib:libabsl_graphcycles_internal.so\n"
           "called_from_lib:libabsl_malloc_internal.so\n"
           "called_from_lib:libabsl_raw_hash_set.so\n"
           "called_from_lib:libabsl_status.so\n"
           "called_from_lib:libabsl_statusor.so\n"
           "called_from_lib:libabsl_str_format_internal.so\n"
           "called_from_lib:libabsl_strings.so\n"
           "called_from_lib:libabsl_strings_internal.so\n"
           "called_from_lib:libabsl_synchronization.so\n"
           "called_from_lib:libabsl_time.so\n"
           "called_from_lib:libabsl_time_zone.so\n";
}
#endif
