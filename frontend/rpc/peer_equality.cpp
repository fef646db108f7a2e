/*
 * Compares peers field by field, after checking the protobuf descriptors for a field count that
 * the written-out comparison covers.
 */
#include "rpc/peer_equality.hpp"

#include <cstdio>
#include <cstdlib>

namespace voc {
namespace {

void require_field_count(const google::protobuf::Descriptor* descriptor, int expected) {
    if (descriptor->field_count() == expected) return;
    std::fprintf(stderr, "%s has %d fields, the comparison knows %d\n",
                 descriptor->full_name().c_str(), descriptor->field_count(), expected);
    std::abort();
}

}  // namespace

bool operator==(const Peer& a, const Peer& b) {
    // Three for id, ip and name, two for high and low: change these only together with the
    // comparison.
    require_field_count(Peer::descriptor(), 3);
    require_field_count(U128::descriptor(), 2);
    return a.id().high() == b.id().high() && a.id().low() == b.id().low() && a.ip() == b.ip() &&
           a.name() == b.name();
}

}  // namespace voc
