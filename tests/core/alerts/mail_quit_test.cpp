// The quit's limit on alert mails. Its own file: the limit holds for the rest of the process, so this runs alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/alerts/mail.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

// A mail in flight to a server that never answers ends at the limit, not after its own time limits; a mail started
// afterwards does not connect at all.
TEST(MailQuit, LimitEndsAMailInFlightAndRefusesTheNext) {
    // A server that takes the connection and never says a word.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    Config cfg;
    cfg.smtp_host = "127.0.0.1";
    cfg.smtp_port = ntohs(addr.sin_port);
    cfg.smtp_user = "alerts@example.test";
    cfg.smtp_pass = "corr3ct-h0rse";
    cfg.alert_email = "boss@example.test";
    const auto connection_waiting = [&](int timeout_ms) {
        pollfd p{listener, POLLIN, 0};
        return ::poll(&p, 1, timeout_ms) == 1;
    };

    const auto started = std::chrono::steady_clock::now();
    std::thread sender([&] { EXPECT_FALSE(send_email("件名", "本文", cfg, false, SmtpTimeouts{60, 120})); });
    const bool connected = connection_waiting(30'000);
    const int peer = connected ? ::accept(listener, nullptr, nullptr) : -1;
    limit_mails(0);
    sender.join();
    EXPECT_TRUE(connected);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    test::LogCapture cap;
    EXPECT_FALSE(send_email("件名", "本文", cfg, false, SmtpTimeouts{60, 120}));
    EXPECT_EQ(cap.count("[ERROR] src.alert: send_email: 送信失敗 subject='件名': "), 1u);
    EXPECT_FALSE(connection_waiting(0));
    if (peer >= 0) ::close(peer);
    ::close(listener);
}

}  // namespace
}  // namespace nordvella
