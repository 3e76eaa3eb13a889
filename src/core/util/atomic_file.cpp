#include "core/util/atomic_file.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "core/util/errors.hpp"

namespace nordvella {

namespace fs = std::filesystem;

void write_file_atomically(const std::string& path, std::string_view data) {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = std::random_device{}();
    const fs::path target(path);
    fs::path tmp;
    std::FILE* f = nullptr;
    // "x": never into a file that someone else is writing; a name that is taken gets the next one.
    for (int attempt = 0; !f && attempt < 100; ++attempt) {
        tmp = target.parent_path() /
              fmt::format(".{}.{:x}{:x}.tmp", target.filename().string(), counter.fetch_add(1), salt);
        errno = 0;
        f = std::fopen(tmp.string().c_str(), "wbx");
        if (!f && errno != EEXIST) break;
    }
    if (!f) throw Error(fmt::format("cannot write {}: {}", path, std::strerror(errno ? errno : EIO)));
    std::error_code perm_ec;  // still empty: nobody else can have read anything
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, perm_ec);
    errno = 0;
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0;
    int err = errno;
    const bool closed = std::fclose(f) == 0;
    if (!closed && err == 0) err = errno;
    std::error_code ec;
    if (!written || !closed) {
        fs::remove(tmp, ec);
        throw Error(fmt::format("cannot write {}: {}", path, std::strerror(err ? err : EIO)));
    }
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        throw Error(fmt::format("cannot write {}: {}", path, ec.message()));
    }
}

bool is_atomic_temp_name(std::string_view file_name, std::string_view final_name) {
    // "." + final_name + "." + at least one hex digit + ".tmp"
    const size_t fixed = 1 + final_name.size() + 1 + 4;
    if (file_name.size() <= fixed || file_name[0] != '.' || file_name.substr(1, final_name.size()) != final_name ||
        file_name[1 + final_name.size()] != '.' || file_name.substr(file_name.size() - 4) != ".tmp")
        return false;
    const std::string_view unique = file_name.substr(final_name.size() + 2, file_name.size() - fixed);
    return unique.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace nordvella
