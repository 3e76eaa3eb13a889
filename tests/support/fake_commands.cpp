#include "support/fake_commands.hpp"

#include <thread>

namespace nordvella::test {

namespace {

// Text inside single quotes for /bin/sh.
std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

fs::path FakeCommandDir::add_script(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    return p;
}

fs::path FakeCommandDir::add_recorder(const std::string& name) {
    // Only shell built-ins and absolute paths: the test may have taken everything else off PATH.
    const std::string base = sh_quote((dir_ / ("." + name)).string());
    return add_script(name, "base=" + base +
                                "\n"
                                "printf '%s\\0' \"$#\" \"$@\" >> \"$base.calls\"\n"
                                "key=$(printf '%s' \"$1\" | /usr/bin/od -An -tx1 | /usr/bin/tr -d ' \\n')\n"
                                "[ -f \"$base.$key.out\" ] && /bin/cat \"$base.$key.out\"\n"
                                "[ -f \"$base.$key.err\" ] && /bin/cat \"$base.$key.err\" >&2\n"
                                "rc=0\n"
                                "[ -f \"$base.$key.rc\" ] && read rc < \"$base.$key.rc\"\n"
                                "exit \"$rc\"\n");
}

void FakeCommandDir::set_reply(const std::string& name, const std::string& first_arg, int exit_code,
                               const std::string& out, const std::string& err) {
    // The first argument in hex names the reply files, so any argument text is a safe file name.
    std::string key;
    static const char* digits = "0123456789abcdef";
    for (unsigned char c : first_arg) {
        key += digits[c >> 4];
        key += digits[c & 15];
    }
    const std::string base = (dir_ / ("." + name + "." + key)).string();
    write_text(base + ".out", out);
    write_text(base + ".err", err);
    write_text(base + ".rc", std::to_string(exit_code) + "\n");
}

std::vector<std::vector<std::string>> FakeCommandDir::calls(const std::string& name) const {
    const std::string data = read_text(dir_ / ("." + name + ".calls"));
    // Records are "<count>\0<arg>\0...": a record still being written is left out.
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\0') {
            fields.push_back(data.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<std::vector<std::string>> out;
    for (size_t i = 0; i < fields.size();) {
        const size_t n = std::stoul(fields[i]);
        if (i + 1 + n > fields.size()) break;
        out.emplace_back(fields.begin() + static_cast<long>(i + 1), fields.begin() + static_cast<long>(i + 1 + n));
        i += 1 + n;
    }
    return out;
}

std::vector<std::vector<std::string>> FakeCommandDir::wait_for_calls(const std::string& name, size_t count,
                                                                     std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto got = calls(name);
        if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string FakeCommandDir::path_with(const std::string& rest) const {
    return rest.empty() ? str() : str() + ":" + rest;
}

}  // namespace nordvella::test
