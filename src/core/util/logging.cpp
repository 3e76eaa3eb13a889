#include "core/util/logging.hpp"

#include <cxxabi.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include <spdlog/details/file_helper.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace nordvella {

namespace fs = std::filesystem;

namespace {

// Level names as the log format wants them: DEBUG, INFO, WARNING, ERROR.
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
            case spdlog::level::trace:
            case spdlog::level::debug:
                name = "DEBUG";
                break;
            case spdlog::level::info:
                name = "INFO";
                break;
            case spdlog::level::warn:
                name = "WARNING";
                break;
            case spdlog::level::err:
                name = "ERROR";
                break;
            default:
                name = "CRITICAL";
                break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*');
    f->set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
    return f;
}

// Appends to "<name>"; before a line would make the file reach max_bytes it moves the file to "<name>.1"
// (older copies to ".2", ".3"; the oldest is deleted) and starts a new one.
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, size_t max_bytes, size_t backups)
        : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups) {
        file_.open(path_, false);
        size_ = file_.size();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        if (size_ > 0 && size_ + buf.size() >= max_bytes_) rotate();
        file_.write(buf);
        size_ += buf.size();
        file_.flush();
    }
    void flush_() override { file_.flush(); }

private:
    void rotate() {
        file_.close();
        std::error_code ec;
        for (size_t i = backups_; i >= 1; --i) {
            const std::string src = i == 1 ? path_ : path_ + "." + std::to_string(i - 1);
            const std::string dst = path_ + "." + std::to_string(i);
            if (!fs::exists(src, ec)) continue;
            fs::remove(dst, ec);
            fs::rename(src, dst, ec);
        }
        file_.open(path_, true);
        size_ = 0;
    }

    std::string path_;
    size_t max_bytes_;
    size_t backups_;
    spdlog::details::file_helper file_;
    size_t size_ = 0;
};

struct Registry {
    std::mutex mu;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> hub = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> console;
    std::shared_ptr<spdlog::sinks::sink> file;
    std::shared_ptr<spdlog::sinks::sink> extra;
    std::map<std::string, Logger> loggers;
    spdlog::level::level_enum level = spdlog::level::info;
    bool console_added = false;
};

Registry& registry() {
    static Registry* r = new Registry();  // lives until the process ends, also for worker threads at exit
    return *r;
}

void add_sink(Registry& r, const std::shared_ptr<spdlog::sinks::sink>& s) {
    s->set_formatter(make_formatter());
    r.hub->add_sink(s);
}

}  // namespace

Logger get_logger(const std::string& name) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) return it->second;
    if (!r.console_added) {
        // Before set-up a logger still writes to standard error.
        r.console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        add_sink(r, r.console);
        r.console_added = true;
    }
    auto log = std::make_shared<spdlog::logger>(name, r.hub);
    log->set_level(r.level);
    log->flush_on(spdlog::level::trace);
    r.loggers.emplace(name, log);
    return log;
}

void setup_console_logging() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.console_added) {
        r.console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        add_sink(r, r.console);
        r.console_added = true;
    }
}

void add_file_logging(const std::string& dir, size_t max_bytes, size_t backups) {
    fs::create_directories(dir);
    auto sink = std::make_shared<RotatingFileSink>((fs::path(dir) / "nordvella.log").string(), max_bytes, backups);
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.file) r.hub->remove_sink(r.file);
    r.file = sink;
    add_sink(r, sink);
}

void detail::set_extra_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.extra) r.hub->remove_sink(r.extra);
    r.extra = std::move(sink);
    if (r.extra) add_sink(r, r.extra);
}

void set_log_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.level = level;
    for (auto& [_, log] : r.loggers) log->set_level(level);
}

void detail::reset_logging() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.file) r.hub->remove_sink(r.file);
    r.file.reset();
}

std::string describe(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* dem = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = status == 0 && dem ? dem : mangled;
    std::free(dem);
    return type + ": " + e.what();
}

std::string describe_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return describe(e);
    } catch (...) {
        return "unknown failure";
    }
}

void log_with_details(const Logger& log, spdlog::level::level_enum level, std::string_view msg) {
    std::string details = std::current_exception() ? describe_current_exception() : std::string("no details");
    log->log(level, "{}\n{}", msg, details);
}

std::string repr_text(std::string_view text) {
    // Single quotes, unless the text holds a single quote and no double quote.
    const char q = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos ? '"' : '\'';
    std::string out(1, q);
    for (char c : text) {
        if (c == '\\' || c == q) out += '\\';
        out += c;
    }
    out += q;
    return out;
}

}  // namespace nordvella
