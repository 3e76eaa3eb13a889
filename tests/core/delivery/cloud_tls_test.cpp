// The client over HTTPS: a certificate from the CA it is given is trusted, any other is refused.
#include <gtest/gtest.h>

#include "core/delivery/cloud_client.hpp"
#include "support/cloud_test_server.hpp"
#include "support/fixtures.hpp"

namespace nordvella {
namespace {

using test::CloudTestServer;
using test::InTempDir;
using test::LogCapture;
using test::ScopedEnv;
using test::TestPki;

const std::string TOKEN = "tok-tls-91b0";

class CloudTlsTest : public InTempDir {
protected:
    void SetUp() override {
        InTempDir::SetUp();
        pki = test::make_test_pki(dir_.path() / "pki");
        other = test::make_test_pki(dir_.path() / "other", "Somebody Else's CA");
        server = std::make_unique<CloudTestServer>(pki.server_cert, pki.server_key);
    }
    void TearDown() override {
        server.reset();
        InTempDir::TearDown();
    }
    TestPki pki;
    TestPki other;
    std::unique_ptr<CloudTestServer> server;
};

TEST_F(CloudTlsTest, CertificateFromTheGivenCaIsTrusted) {
    ScopedEnv ca("NORDVELLA_CA_BUNDLE", pki.ca_cert.string());
    EXPECT_EQ(ca_bundle_path(), pki.ca_cert.string());
    ASSERT_EQ(server->base_url().rfind("https://", 0), 0u);
    CloudClient client(server->base_url(), TOKEN);
    EXPECT_TRUE(client.seat(true, "2025-01-06T09:00:00+09:00"));
    EXPECT_TRUE(client.get_state().has_value());
    EXPECT_TRUE(client.heartbeat(4.2).has_value());
    EXPECT_EQ(CloudClient::login("a@b.example", "pw", server->base_url())["token"], "test-device-token");
    const auto reqs = server->requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].body, R"({"seated": true, "ts": "2025-01-06T09:00:00+09:00"})");
    EXPECT_EQ(reqs[0].header("X-Nordvella-Token").value_or(""), TOKEN);
    EXPECT_EQ(client.queue_size(), 0);
}

// Another CA's bundle, or the system store that has never heard of the test CA: nothing reaches the server.
TEST_F(CloudTlsTest, CertificateFromAnotherCaIsRefused) {
    for (const std::optional<std::string>& bundle :
         {std::optional<std::string>(other.ca_cert.string()), std::optional<std::string>()}) {
        SCOPED_TRACE(bundle.value_or("system store"));
        ScopedEnv ca("NORDVELLA_CA_BUNDLE", bundle);
        // A queue of its own each time: a punch behind a queued one is not tried on its own.
        CloudClient client(server->base_url(), TOKEN, (dir_.path() / (bundle ? "q1.db" : "q2.db")).string());
        const int64_t before = client.queue_size();
        LogCapture cap;
        EXPECT_FALSE(client.seat(true));
        EXPECT_EQ(client.queue_size(), before + 1);
        EXPECT_FALSE(client.get_state().has_value());
        EXPECT_THROW(CloudClient::login("a@b.example", "pw", server->base_url()), NetworkError);
        EXPECT_EQ(cap.count("[WARNING] nordvella.cloud: seat送信失敗(キューへ退避): "), 1u);
        EXPECT_TRUE(server->requests().empty());
    }
}

TEST_F(CloudTlsTest, QueuedPunchGoesOutOnceTheServerIsTrusted) {
    {
        ScopedEnv ca("NORDVELLA_CA_BUNDLE", other.ca_cert.string());
        CloudClient client(server->base_url(), TOKEN);
        EXPECT_FALSE(client.seat(false, "2025-01-06T18:00:00+09:00"));
    }
    ScopedEnv ca("NORDVELLA_CA_BUNDLE", pki.ca_cert.string());
    CloudClient client(server->base_url(), TOKEN);
    EXPECT_EQ(client.flush_queue(), 1);
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].body, R"({"seated": false, "ts": "2025-01-06T18:00:00+09:00"})");
}

}  // namespace
}  // namespace nordvella
