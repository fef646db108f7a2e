#pragma once
// The messages of a SendFile stream as a sending peer writes them.

#include <xxhash.h>

#include <cstdint>
#include <string>

#include "api.pb.h"

namespace tavirin::service::api::file_requests {

inline ::api::SendFileReq meta(const std::string& name, std::uint64_t size = 0) {
    ::api::SendFileReq m;
    m.mutable_meta()->set_name(name);
    m.mutable_meta()->set_size(size);
    return m;
}

inline ::api::SendFileReq chunk(const std::string& bytes) {
    ::api::SendFileReq m;
    m.set_chunk(bytes);
    return m;
}

// The XXH3 hash of the whole file, little-endian, as the last message of a stream.
inline ::api::SendFileReq hash_of(const std::string& bytes) {
    const std::uint64_t h = XXH3_64bits(bytes.data(), bytes.size());
    std::string le(8, '\0');
    for (int i = 0; i < 8; ++i) le[static_cast<std::size_t>(i)] = static_cast<char>(h >> (8 * i));
    ::api::SendFileReq m;
    m.set_hash(le);
    return m;
}

}  // namespace tavirin::service::api::file_requests
