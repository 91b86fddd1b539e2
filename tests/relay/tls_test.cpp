// Relay links over HTTPS: the client trusts what the operating system's
// certificate store trusts (OpenSSL's default paths, which SSL_CERT_FILE
// and SSL_CERT_DIR can point elsewhere) and checks the host name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/relay_process.hpp"
#include "support/scoped_env.hpp"

namespace quorvels::test_support {
namespace {

namespace fs = std::filesystem;

// One throwaway certificate authority and one relay certificate are made for the whole suite, and
// each test starts its own relay process with them. A test first points OpenSSL's environment
// variables at the store it wants, then calls try_connect, which loads that store into a new TLS
// context and runs the client until it has a link or an error. The tests cover a trusted link
// carrying packets both ways, refusal for a missing root or a wrong host name, and plain HTTP sent
// to the TLS port.
class RelayTls : public ::testing::Test {
 protected:
  // Runs once before the first test, because key and certificate generation is the slow part and
  // the tests only read the results.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/quorvels-relay-tls-XXXXXX";
    dir_ = mkdtemp(pattern);
    // The raw string keeps the \n sequences in the printf line as two characters, so printf
    // expands them, not the C++ compiler. With set -e the first failing openssl command ends the
    // script with a non-zero status.
    std::string script = "cd '" + dir_.string() + R"(' && set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj "/CN=quorvels test CA" -keyout ca.key -out ca.pem
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=localhost" \
  -keyout relay.key -out relay.csr
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out relay.pem -extfile ext.cnf
)";
    // The quoted 'SCRIPT' delimiter stops the outer shell from expanding anything in the text, so
    // bash gets it unchanged. Output is discarded, so a failure shows only through the status.
    int status = std::system(("bash -c \"$(cat <<'SCRIPT'\n" + script + "\nSCRIPT\n)\" >/dev/null 2>&1").c_str());
    ASSERT_EQ(status, 0) << "openssl could not make the test certificates";
  }

  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // The relay starts before a test body sets its certificate variables, so those settings reach
  // only the client side in this process.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    relay_ = std::make_unique<RelayProcess>(
        std::vector<std::string>{"--tls-cert", (dir_ / "relay.pem").string(), "--tls-key", (dir_ / "relay.key").string()});
  }

  std::string url(const std::string& host) const { return "https://" + host + ":" + std::to_string(relay_->port()) + "/"; }

  // Set SSL_CERT_FILE and SSL_CERT_DIR before calling this, since the store is read during the
  // call. A store that cannot be loaded comes back as an error in the same way as a failed link.
  Result<std::shared_ptr<overlay::RelayClient>> try_connect(const std::string& host, uint32_t seed) {
    overlay::RelayClientOptions options;
    options.url = url(host);
    options.secret_seed = seed_of(seed);
    // A context of its own, loaded under the store the test has set: links
    // share the process's one, loaded once.
    auto tls = overlay::make_system_tls_context();
    if (!tls.ok()) return tls.error();
    options.tls = *tls;
    return run(io_, overlay::RelayClient::connect(options));
  }

  // Searches the whole chain, because the outermost message only names the relay's URL and the
  // cause lies deeper.
  static bool chain_mentions(const Error& e, std::string_view text) {
    for (const auto& m : e.chain()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  static inline fs::path dir_;
  asio::io_context io_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(RelayTls, a_relay_whose_ca_the_system_trusts_carries_packets) {
  ScopedEnv file("SSL_CERT_FILE", (dir_ / "ca.pem").c_str());
  // A certificate directory inherited from the caller's environment could add roots beyond the
  // test CA.
  ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
  EXPECT_EQ(relay_->url(), url("localhost"));
  auto a = try_connect("localhost", 1);
  ASSERT_TRUE(a.ok()) << a.error().message() << " / " << a.error().chain().back();
  auto b = try_connect("localhost", 2);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE((*a)->send((*b)->id(), bytes_of("over tls")));
  overlay::RelayedPacket p = next_packet(io_, **b);
  EXPECT_EQ(p.src, (*a)->id());
  EXPECT_EQ(p.data, bytes_of("over tls"));
  // Large packets cross several TLS records.
  std::vector<uint8_t> big(relayproto::MAX_PACKET_SIZE, 0x3C);
  // Goes from b to a, the reverse of the small packet, so both directions are covered.
  ASSERT_TRUE((*b)->send((*a)->id(), big));
  EXPECT_EQ(next_packet(io_, **a).data, big);
  (*a)->close();
  (*b)->close();
}

TEST_F(RelayTls, links_are_refused_without_trust_or_with_the_wrong_name) {
  struct Case {
    const char* what;
    std::optional<std::string> cert_file;  // nullopt: OpenSSL's built-in default, the system store
    std::string host;
  };
  const std::string ca = (dir_ / "ca.pem").string();
  // Each row breaks one condition only. In the first the name matches but the issuer is unknown;
  // in the second the issuer is trusted, but the certificate names only DNS:localhost and the
  // client dials 127.0.0.1.
  const Case cases[] = {
      {"a private CA the system store lacks", std::nullopt, "localhost"},
      {"a trusted certificate for another name", ca, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv directory("SSL_CERT_DIR", std::nullopt);
    auto r = try_connect(c.host, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "relay link to " + url(c.host));
    EXPECT_TRUE(chain_mentions(r.error(), "TLS handshake with the relay failed"));
    // OpenSSL gives this text for both rows, so it proves that verification failed but not which
    // condition did.
    EXPECT_TRUE(chain_mentions(r.error(), "certificate verify failed"));
    // A relay that could not be trusted did not refuse this endpoint.
    EXPECT_EQ(r.error().kind(), ErrorKind::other);
  }
}

// Only the outer message is compared, so the test does not depend on how the TLS side ends a
// connection that opens with plain HTTP.
TEST_F(RelayTls, a_plain_http_client_is_not_served_on_the_tls_port) {
  overlay::RelayClientOptions options;
  options.url = "http://127.0.0.1:" + std::to_string(relay_->port()) + "/";
  options.secret_seed = seed_of(1);
  auto r = run(io_, overlay::RelayClient::connect(options));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "relay link to " + options.url);
}

}  // namespace
}  // namespace quorvels::test_support
