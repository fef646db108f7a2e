/*
 * Gives a test a scratch directory that lives as long as the object, with reads and writes
 * resolved against its path.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"

namespace tavirin::test_support {

class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the six X's, so it needs this modifiable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavirin-test-XXXXXX");
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        // With an error_code a failed removal is ignored instead of throwing from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

    void write(const std::filesystem::path& relative, const std::string& text) const {
        write_file(path_ / relative, text);
    }
    std::string read(const std::filesystem::path& relative) const {
        return read_file(path_ / relative);
    }

private:
    std::filesystem::path path_;
};

}  // namespace tavirin::test_support
