// SPDX-License-Identifier: MIT
// Whole-file save and load. Saving truncates and rewrites the file in place,
// as the callers expect of a plain write: the file keeps its identity,
// permissions, links and symlink target. A failed write or close is reported
// rather than left as a silently short file.
#include <fstream>
#include <stdexcept>

#include "gen1/kernels/kernels.hpp"

namespace quor::gen1 {

void save_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("Could not open file for writing.");
    }
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) {
        throw std::runtime_error("File write error.");
    }
    // Buffered bytes reach the disk only here, so a full disk shows up at close.
    out.close();
    if (out.fail()) {
        throw std::runtime_error("File write error.");
    }
}

std::string load_file(const std::string& path) {
    std::ifstream in(path, std::ios::in | std::ios::binary | std::ios::ate);
    if (!in) {
        throw std::runtime_error("Could not open file for reading.");
    }
    const std::streamoff size = in.tellg();
    if (size < 0) {
        throw std::runtime_error("File read error.");
    }
    in.seekg(0);
    std::string data(static_cast<size_t>(size), '\0');
    in.read(data.data(), size);
    if (!in) {
        throw std::runtime_error("File read error.");
    }
    return data;
}

}  // namespace quor::gen1
