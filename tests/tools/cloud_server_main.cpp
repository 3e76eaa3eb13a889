// The cloud service stand-in as a process of its own, for end-to-end runs of the real program.
//
//   cloud_test_server [--port N] [--tls DIR] [--record FILE]
//
// Listens on 127.0.0.1 (port 0 or none: a free one) and prints "PORT <n>" on standard output once it accepts
// connections. With --tls it creates a throw-away CA and a server certificate in DIR, serves HTTPS and prints
// "CA <DIR>/ca.pem" (give that file to the program in NORDVELLA_CA_BUNDLE). --record appends each request as a JSON
// line to FILE. The control paths "/_test/reply", "/_test/requests", "/_test/clear" and "/_test/reset" change the
// replies and read the requests back (see cloud_test_server.hpp). Ends on SIGTERM or SIGINT, and when the process
// that started it ends.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "support/cloud_test_server.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

int usage() {
    std::cerr << "usage: cloud_test_server [--port N] [--tls DIR] [--record FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nordvella::test;
    int port = 0;
    std::string tls_dir;
    std::string record;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        if (a == "--port") port = std::stoi(argv[++i]);
        else if (a == "--tls") tls_dir = argv[++i];
        else if (a == "--record") record = argv[++i];
        else return usage();
    }

    std::unique_ptr<CloudTestServer> server;
    std::string ca;
    try {
        if (!tls_dir.empty()) {
            const TestPki pki = make_test_pki(tls_dir);
            server = std::make_unique<CloudTestServer>(pki.server_cert, pki.server_key, port);
            ca = pki.ca_cert.string();
        } else {
            server = std::make_unique<CloudTestServer>(port);
        }
    } catch (const std::exception& e) {
        std::cerr << "cloud_test_server: " << e.what() << "\n";
        return 1;
    }
    server->enable_control();
    if (!record.empty()) server->record_to(record);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A test that crashes must not leave its server behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);

    std::cout << "PORT " << server->port() << "\n";
    if (!ca.empty()) std::cout << "CA " << ca << "\n";
    std::cout.flush();

    while (!g_stop) usleep(100000);
    server->stop();
    return 0;
}
