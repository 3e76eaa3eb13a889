// ctest-labels: threads
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <thread>

#include "platform/process.hpp"
#include "support/fake_commands.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::FakeCommandDir;
using test::InTempDir;
using test::ScopedEnv;
using test::write_text;
namespace fs = std::filesystem;

class ProcessTest : public InTempDir {};

TEST_F(ProcessTest, ArgumentsArriveLiterally) {
    // Every argument is shown in brackets; nothing may be split, expanded or read as an option.
    const std::vector<std::string> args = {"a b",
                                           "'single'",
                                           "\"double\"",
                                           "x;touch injected",
                                           "$(touch injected)",
                                           "`touch injected`",
                                           "-n",
                                           "--help",
                                           "*",
                                           "",
                                           "~",
                                           "a\\b",
                                           "営業 01"};
    std::vector<std::string> argv = {"printf", "[%s]\n"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    std::string expected;
    for (const auto& a : args) expected += "[" + a + "]\n";
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_FALSE(fs::exists("injected"));
    EXPECT_FALSE(fs::exists("x"));
}

TEST_F(ProcessTest, SeparatesOutputErrorAndExitStatus) {
    struct Case {
        std::string script;
        int exit_code;
        std::string out, err;
    } cases[] = {
        {"printf out; printf err >&2; exit 3", 3, "out", "err"},
        {"printf 'line1\\nline2\\n'", 0, "line1\nline2\n", ""},
        {"printf 'only error' >&2; exit 255", 255, "", "only error"},
        {"exit 0", 0, "", ""},
        {"kill -9 $$", -SIGKILL, "", ""},
    };
    for (const auto& c : cases) {
        const ProcessResult r = run_process({"sh", "-c", c.script});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.out, c.out) << c.script;
        EXPECT_EQ(r.err, c.err) << c.script;
    }
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotStall) {
    // Standard error is filled first: a runner that read standard output to its end first would wait forever.
    const size_t n = 3 * 1024 * 1024;
    const std::string script = "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' e >&2; head -c " +
                               std::to_string(n) + " /dev/zero | tr '\\0' o; printf tail >&2";
    const ProcessResult r = run_process({"sh", "-c", script});
    EXPECT_EQ(r.exit_code, 0);
    ASSERT_EQ(r.out.size(), n);
    ASSERT_EQ(r.err.size(), n + 4);
    EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(r.err.substr(0, n).find_first_not_of('e'), std::string::npos);
    EXPECT_EQ(r.err.substr(n), "tail");
}

TEST_F(ProcessTest, OutputIsKeptByteForByte) {
    const ProcessResult r = run_process({"sh", "-c", "printf '\\377ok\\303'; printf '営業\\300\\200' >&2"});
    EXPECT_EQ(r.out, "\xFFok\xC3");
    EXPECT_EQ(r.err, "営業\xC0\x80");
}

TEST_F(ProcessTest, ChildReadsAnEmptyStandardInput) {
    // A child must never wait on the console the program itself reads.
    const ProcessResult r = run_process({"cat"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(ProcessTest, ProgramsThatCannotStartThrow) {
    write_text("not-executable", "#!/bin/sh\nexit 0\n");
    fs::create_directory("a-directory");
    const std::vector<std::vector<std::string>> cases = {
        {"nordvella-no-such-program"}, {"./missing/program"}, {"./not-executable"}, {"./a-directory"}, {""}, {}};
    for (const auto& argv : cases) {
        EXPECT_THROW(run_process(argv), ProcessStartError) << (argv.empty() ? "(empty)" : argv[0]);
        EXPECT_THROW(spawn_detached(argv), ProcessStartError) << (argv.empty() ? "(empty)" : argv[0]);
    }
    try {
        run_process({"nordvella-no-such-program"});
        FAIL();
    } catch (const ProcessStartError& e) {
        EXPECT_NE(std::string(e.what()).find("nordvella-no-such-program"), std::string::npos) << e.what();
    }
}

TEST_F(ProcessTest, FindsExecutablesOnTheSearchPath) {
    FakeCommandDir first, second;
    first.add_script("tool", "exit 1\n");
    second.add_script("tool", "exit 2\n");
    second.add_script("only-second", "exit 0\n");
    write_text(first.path() / "plain-file", "not a program");
    fs::create_directory(first.path() / "dir-tool");

    ScopedEnv path("PATH", first.path_with(second.str()));
    EXPECT_EQ(find_executable("tool"), (first.path() / "tool").string());
    EXPECT_EQ(find_executable("only-second"), (second.path() / "only-second").string());
    EXPECT_EQ(find_executable("plain-file"), std::nullopt);
    EXPECT_EQ(find_executable("dir-tool"), std::nullopt);
    EXPECT_EQ(find_executable("sh"), std::nullopt);  // /bin is not on this PATH
    EXPECT_EQ(find_executable(""), std::nullopt);
    // A name with a folder part is taken as it is.
    EXPECT_EQ(find_executable((second.path() / "tool").string()), (second.path() / "tool").string());
    EXPECT_EQ(find_executable("/bin/sh"), "/bin/sh");
    // The search and the start agree on which program runs.
    EXPECT_EQ(run_process({"tool"}).exit_code, 1);
}

TEST_F(ProcessTest, DetachedChildRunsAndIsReaped) {
    FakeCommandDir fake;
    fake.add_recorder("opener");
    ScopedEnv path("PATH", fake.path_with("/usr/bin:/bin"));
    const int64_t pid = spawn_detached({"opener", "first arg", "$(x)"});
    EXPECT_GT(pid, 0);
    const auto calls = fake.wait_for_calls("opener", 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"first arg", "$(x)"}));
    // Once reaped the process id is gone; a zombie would still answer.
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(ProcessTest, ManyThreadsRunAtOnce) {
    // The sync operations run from several workers at once; each run keeps its own output and status.
    std::vector<std::future<ProcessResult>> runs;
    for (int i = 0; i < 8; ++i)
        runs.push_back(std::async(std::launch::async, [i] {
            return run_process(
                {"sh", "-c", "printf %s \"$1\"; printf e%s \"$1\" >&2; exit $1", "sh", std::to_string(i)});
        }));
    for (int i = 0; i < 8; ++i) {
        const ProcessResult r = runs[i].get();
        EXPECT_EQ(r.exit_code, i);
        EXPECT_EQ(r.out, std::to_string(i));
        EXPECT_EQ(r.err, "e" + std::to_string(i));
    }
}

}  // namespace
TEST(RunProcess, ChildThatOutlivesItsTimeIsEndedWithWhatItStarted) {
    // The shell's own child keeps the output open: only ending the whole group lets the call return.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = run_process({"sh", "-c", "printf started; sleep 60 & wait"}, 0.5);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(r.exit_code, 0);
    EXPECT_EQ(r.out, "started");
    EXPECT_LT(took, 20.0);
    EXPECT_FALSE(run_process({"sh", "-c", "exit 3"}, 30).timed_out);
}

}  // namespace nordvella
