// A Pillow helper script run in serve mode beside a benchmark: one request line in, one JSON line out, so that
// Pillow's runs can alternate with ours and both see the same load.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace nordvella::bench {

// The number after "key": in a one-line JSON object (a quoted number too); -1 when the key is missing.
inline double json_number(const std::string& line, const std::string& key) {
    auto at = line.find("\"" + key + "\":");
    if (at == std::string::npos) return -1.0;
    at += key.size() + 3;
    while (at < line.size() && (line[at] == ' ' || line[at] == '"')) ++at;
    return std::strtod(line.c_str() + at, nullptr);
}

class PillowServer {
public:
    // Starts `python script serve args...` and waits for its {"ready": 1} line.
    PillowServer(const std::string& python, const std::string& script, const std::vector<std::string>& args = {}) {
        std::vector<std::string> words{python, script, "serve"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;  // built before fork(): the child only calls async-signal-safe functions
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0) return;
        if (pipe(from_child) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(to_child[0], 0);
            dup2(from_child[1], 1);
            for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
        ready_ = pid_ > 0 && in_ && out_ && json_number(read_line(), "ready") > 0;
    }
    ~PillowServer() {
        if (in_) std::fclose(in_);  // end of input ends the helper
        if (out_) std::fclose(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    PillowServer(const PillowServer&) = delete;
    PillowServer& operator=(const PillowServer&) = delete;

    bool ready() const { return ready_; }

    // Sends one request line (without its newline) and returns the answer line.
    std::string request(const std::string& line) {
        if (!in_) return "";
        std::fprintf(in_, "%s\n", line.c_str());
        std::fflush(in_);
        return read_line();
    }

private:
    std::string read_line() {
        std::string line;
        int c;
        while (out_ && (c = std::fgetc(out_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
        return line;
    }
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
    bool ready_ = false;
};

}  // namespace nordvella::bench
