#include "support/test_ca.hpp"

#include <stdexcept>

#include "support/fixtures.hpp"

namespace nordvella::test {

namespace {

void openssl(const std::vector<std::string>& args, const fs::path& cwd) {
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = run_program(argv, cwd, "", {}, 60);
    if (r.exit_code != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
}

bool is_ip(const std::string& name) { return name.find_first_not_of("0123456789.") == std::string::npos; }

}  // namespace

TestCertificates make_test_certificates(const fs::path& dir, const std::vector<std::string>& names,
                                        const std::string& prefix) {
    fs::create_directories(dir);
    TestCertificates ca{dir / (prefix + "ca.pem"), dir / (prefix + "ca.key"), {}, {}};
    // P-256 keys: quick to make and accepted everywhere.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             ca.ca_key.string(), "-out", ca.ca_cert.string(), "-days", "2", "-subj", "/CN=Test CA " + prefix, "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
            dir);
    return issue_server_certificate(ca, dir, names, prefix);
}

TestCertificates issue_server_certificate(const TestCertificates& ca, const fs::path& dir,
                                          const std::vector<std::string>& names, const std::string& prefix) {
    fs::create_directories(dir);
    TestCertificates out = ca;
    out.server_key = dir / (prefix + "server.key");
    out.server_cert = dir / (prefix + "server.pem");
    const std::string csr = prefix + "server.csr", ext = prefix + "server.ext";
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             out.server_key.string(), "-out", csr, "-subj",
             "/CN=" + (names.empty() ? std::string("localhost") : names.front())},
            dir);
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
    write_text(dir / ext, "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n" +
                              (san.empty() ? std::string() : "subjectAltName=" + san + "\n"));
    openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert.string(), "-CAkey", ca.ca_key.string(), "-CAcreateserial",
             "-out", out.server_cert.string(), "-days", "2", "-extfile", ext},
            dir);
    return out;
}

}  // namespace nordvella::test
