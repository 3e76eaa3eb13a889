// A throw-away certificate authority and a server certificate it signed, made with the openssl command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nordvella::test {

struct TestCertificates {
    std::filesystem::path ca_cert;      // PEM; what a client must trust
    std::filesystem::path ca_key;       // PEM, to sign more server certificates
    std::filesystem::path server_cert;  // PEM, signed by the CA
    std::filesystem::path server_key;   // PEM, unencrypted
};

// Writes "<prefix>ca.pem", "<prefix>server.pem" and "<prefix>server.key" into `dir`. `names` become the server
// certificate's subject alternative names: entries made of digits and dots are IP addresses, the rest DNS names.
// Throws std::runtime_error when openssl fails.
TestCertificates make_test_certificates(const std::filesystem::path& dir,
                                        const std::vector<std::string>& names = {"localhost", "127.0.0.1"},
                                        const std::string& prefix = "");

// Another server certificate from the same CA ("<prefix>server.pem" and "<prefix>server.key" in `dir`).
TestCertificates issue_server_certificate(const TestCertificates& ca, const std::filesystem::path& dir,
                                          const std::vector<std::string>& names, const std::string& prefix);

}  // namespace nordvella::test
