#include "core/reports/htmlpage.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace nordvella {

namespace fs = std::filesystem;

void append_html_escaped(std::string& out, std::string_view text) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep;
        switch (text[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            default: continue;
        }
        out.append(text.data() + run, i - run);
        out.append(rep);
        run = i + 1;
    }
    out.append(text.data() + run, text.size() - run);
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_html_escaped(out, text);
    return out;
}

namespace {

// A name no other writer of the same folder picks at the same moment.
std::string temp_name(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}() ^ std::hash<std::thread::id>{}(std::this_thread::get_id())};
    return fmt::format(".{}.{:x}{:x}.tmp", name, counter.fetch_add(1), rng());
}

}  // namespace

std::string write_page_file(const std::string& dir, const std::string& name, std::string_view text) {
    const fs::path folder = fs::path(dir);
    fs::create_directories(folder);
    const fs::path target = fs::absolute(folder / name).lexically_normal();
    const fs::path tmp = folder / temp_name(name);
    std::FILE* f = std::fopen(tmp.string().c_str(), "wb");
    if (!f) throw std::runtime_error(fmt::format("{} を書き込めません", tmp.string()));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw std::runtime_error(fmt::format("{} を書き込めません", tmp.string()));
    }
    try {
        fs::rename(tmp, target);
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw;
    }
    return target.string();
}

}  // namespace nordvella
