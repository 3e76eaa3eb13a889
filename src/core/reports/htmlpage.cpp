#include "core/reports/htmlpage.hpp"

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "core/util/atomic_file.hpp"
#include "core/util/errors.hpp"

namespace nordvella {

namespace fs = std::filesystem;

void append_html_escaped(std::string& out, std::string_view text) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char* rep;
        switch (text[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '"':
                rep = "&quot;";
                break;
            default:
                continue;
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

std::string write_page_file(const std::string& dir, const std::string& name, std::string_view text) {
    const fs::path folder = fs::path(dir);
    fs::create_directories(folder);
    const fs::path target = fs::absolute(folder / name).lexically_normal();
    try {
        write_file_atomically((folder / name).string(), text);
    } catch (const Error& e) {
        throw std::runtime_error(fmt::format("{} を書き込めません: {}", target.string(), e.what()));
    }
    return target.string();
}

}  // namespace nordvella
