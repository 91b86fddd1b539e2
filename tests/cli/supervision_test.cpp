#include "cli/supervision.hpp"

#include <gtest/gtest.h>

#include "cli/pairing_input.hpp"

namespace quorvels {
namespace {

EndpointId id_of(uint8_t fill) {
  EndpointId id;
  id.bytes.fill(fill);
  return id;
}

TEST(ReadyOutput, JsonObjectsAreCompactSortedAndEscaped) {
  const std::string a(64, 'a'), b(64, 'b');
  EXPECT_EQ(host_ready_json(id_of(0xaa), "quorvels://connect/endpoint/x?invite=y", "/h/host.json",
                            *SocketAddr::parse("[::1]:8787")),
            "{\"endpointId\":\"" + a +
                "\",\"event\":\"ready\",\"pairing\":\"quorvels://connect/endpoint/x?invite=y\",\"role\":\"host\","
                "\"state\":\"/h/host.json\",\"target\":\"[::1]:8787\"}\n");
  EXPECT_EQ(client_ready_json(id_of(0xaa), id_of(0xbb), "/tmp/q\"uote\\d\x01\xC3\xA9.json", "http://127.0.0.1:8787/"),
            "{\"endpointId\":\"" + a + "\",\"event\":\"ready\",\"remoteEndpointId\":\"" + b +
                "\",\"role\":\"client\",\"state\":\"/tmp/q\\\"uote\\\\d\\u0001\xC3\xA9.json\","
                "\"url\":\"http://127.0.0.1:8787/\"}\n");
  // A path that is not UTF-8 is shown with a replacement character.
  EXPECT_NE(client_ready_json(id_of(1), id_of(2), "/tmp/\xFF", "u").find("/tmp/\xEF\xBF\xBD"), std::string::npos);
}

TEST(ReadyOutput, TextLines) {
  EXPECT_EQ(host_ready_text("CODE", *SocketAddr::parse("[::1]:8787")),
            "Remote machine ready\nApp Server: http://[::1]:8787\nPairing code (single use): CODE\n");
  EXPECT_EQ(client_ready_text("http://127.0.0.1:5/"), "Connected to remote machine\nOpen: http://127.0.0.1:5/\n");
}

TEST(PairingInput, TrimsUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"  code  ", "code"},
      {"code\r\n", "code"},
      {"\t\v\fcode\n", "code"},
      {"\xC2\xA0\xE3\x80\x80" "code\xE2\x80\xA8\xC2\x85", "code"},
      {"co de", "co de"},
      {"\xE2\x80\x8B" "code", "\xE2\x80\x8B" "code"},  // zero-width space is not white space
      {" \n ", ""},
      {"", ""},
      {"\xC3\xA9", "\xC3\xA9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_whitespace(in), out) << in;
}

class StdinFile {
 public:
  explicit StdinFile(const std::string& data) : f_(tmpfile()) {
    fwrite(data.data(), 1, data.size(), f_);
    rewind(f_);
  }
  ~StdinFile() { fclose(f_); }
  std::FILE* get() { return f_; }

 private:
  std::FILE* f_;
};

TEST(PairingInput, ReadsOneLineOrEverything) {
  StdinFile one("code one\nrest\n");
  EXPECT_EQ(*read_pairing_text(one.get(), false), "code one\n");
  EXPECT_EQ(*read_pairing_text(one.get(), false), "rest\n");
  EXPECT_EQ(*read_pairing_text(one.get(), false), "");

  StdinFile all("a\nb\nc");
  EXPECT_EQ(*read_pairing_text(all.get(), true), "a\nb\nc");

  StdinFile bad("abc\xFF\n");
  auto r = read_pairing_text(bad.get(), false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace quorvels
