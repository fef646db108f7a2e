#pragma once
// What an earlier, interrupted receive left at the receiver: its first bytes under the partial
// name, and the receiver's record of that transfer, Paused with their count.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/partial_file.hpp"
#include "core/storage.hpp"
#include "support/files.hpp"

namespace tavirin::test_support {

// `first`, the first bytes of the `size` bytes of `name` from `peer`, under its partial name in
// `folder`, and the record of the transfer; `partial_dir` is the folder the record names for its
// partial file (none: the record names none).
inline void left_by_an_earlier_receive(Storage& storage, DeviceId peer,
                                       const std::filesystem::path& folder, const std::string& name,
                                       const std::string& first, std::uint64_t size,
                                       std::optional<Uri> partial_dir = std::nullopt) {
    write_file(folder / partial_file_name(name), first);
    IncomingFile record;
    record.peer = peer;
    record.name = name;
    record.size = size;
    record.transferred = first.size();
    record.ts = UtcTime::now();
    record.partial_dir = std::move(partial_dir);
    (void)storage.get_or_insert_incoming(std::move(record));
}

}  // namespace tavirin::test_support
