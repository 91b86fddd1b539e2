/*
 * Checks how the host's state and the client's key are written as JSON, read back, decoded and
 * kept on disk. The earlier tests mostly work on strings in memory, while the later ones load
 * files in a scratch directory and then inspect the disk as well as the result. Two rules recur: a
 * state that cannot be loaded is reported and left as it was, not replaced by a new key, and a
 * symbolic link stays a link. A host load writes the file back in canonical form and a client load
 * does not, so their file tests expect different things. load_either hides that difference so that
 * one loop can run both roles.
 */
#include "state/state_files.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>

#include "fixture.hpp"
#include "platform/hex.hpp"
#include "state/paths.hpp"

namespace quorvels {
namespace {

using testing::ScratchDir;
using testing::slurp;
using testing::spit;

// 64 hex digits, so 32 bytes once decoded. It contains letters as well as digits, which gives the
// upper-case tests something to change.
const std::string KEY = "8f3a6c4b9d2e1f0a7b5c3d1e9f8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d2e1f0a";
const std::string PEER_A = std::string(64, 'a');
const std::string PEER_B = std::string(64, 'b');

TEST(StateLayout, HostAndClientFilesByteForByte) {
  EXPECT_EQ(serialize(HostState{KEY, {}}), "{\n  \"secretKey\": \"" + KEY + "\",\n  \"peers\": []\n}");
  EXPECT_EQ(serialize(HostState{KEY, {PEER_A, PEER_B}}),
            "{\n  \"secretKey\": \"" + KEY + "\",\n  \"peers\": [\n    \"" + PEER_A + "\",\n    \"" + PEER_B +
                "\"\n  ]\n}");
  EXPECT_EQ(serialize(ClientState{KEY}), "{\n  \"secretKey\": \"" + KEY + "\"\n}");
  // Strings are escaped as JSON, everything else written as UTF-8.
  EXPECT_EQ(serialize(ClientState{"a\"b\\c\n\x01\xC3\xA9/"}),
            "{\n  \"secretKey\": \"a\\\"b\\\\c\\n\\u0001\xC3\xA9/\"\n}");
}

TEST(StateReader, AcceptsAnyLayoutAndIgnoresUnknownMembers) {
  struct Case {
    std::string json;
    std::vector<std::string> peers;
  };
  // The third case nests `peers` and `secretKey` with wrong types inside an unknown member: only
  // names at the top level count. The fourth shows that parsing neither validates peer ids nor
  // drops repeated ones, since `not-an-id` comes back twice.
  const Case cases[] = {
      {"{\"secretKey\":\"" + KEY + "\"}", {}},
      {" \n\t{ \"peers\" : [ \"" + PEER_A + "\" ] , \"secretKey\" : \"" + KEY + "\" } \n\n", {PEER_A}},
      {"{\"extra\":{\"peers\":1,\"secretKey\":2,\"x\":[[{}]]},\"secretKey\":\"" + KEY + "\",\"more\":null}", {}},
      {"{\"secretKey\":\"" + KEY + "\",\"peers\":[\"not-an-id\",\"not-an-id\"]}", {"not-an-id", "not-an-id"}},
      // Valid numbers beyond a double's range, in ignored members; the
      // same text inside a string is left as it is.
      {"{\"x\":1e400,\"y\":[-2E+999,{\"z\":1.5e4000}],\"secretKey\":\"" + KEY + "\",\"peers\":[\"1e400\"]}",
       {"1e400"}},
  };
  for (const auto& c : cases) {
    auto r = parse_host_state(c.json);
    ASSERT_TRUE(r.ok()) << c.json << ": " << r.error().message();
    EXPECT_EQ(r->secret_key, KEY);
    EXPECT_EQ(r->peers, c.peers);
  }
  // A client file ignores "peers" whatever its type.
  EXPECT_TRUE(parse_client_state("{\"secretKey\":\"" + KEY + "\",\"peers\":7}").ok());
}

TEST(StateReader, RefusesWhatIsNotAStateDocument) {
  // The member without its braces, so that a case can put faults before, after or beside an
  // otherwise valid key.
  const std::string k = "\"secretKey\":\"" + KEY + "\"";
  // Unknown members are ignored only for their values: the document must still be well formed, and
  // a repeated name is refused even for the unknown `x`. The out-of-range number 1e400 is reported
  // as a wrong type where a string belongs, but in `x` it is passed over, so there the trailing
  // comma is the fault reported.
  const std::pair<std::string, std::string> cases[] = {
      {"", "syntax error"},
      {"[]", "expected an object"},
      {"\"text\"", "expected an object"},
      {"{}", "missing field `secretKey`"},
      {"{\"peers\":[]}", "missing field `secretKey`"},
      {"{\"secretKey\":7}", "expected a string"},
      {"{\"secretKey\":null}", "expected a string"},
      {"{" + k + ",\"peers\":null}", "expected a sequence"},
      {"{" + k + ",\"peers\":[1]}", "expected a string in \"peers\""},
      {"{" + k + ",\"peers\":[[\"x\"]]}", "expected a string in \"peers\""},
      {"{" + k + ",\"peers\":{}}", "expected a sequence"},
      {"{\"secretKey\":1e400}", "invalid type: floating point number, expected a string"},
      {"{" + k + ",\"peers\":[1e400]}", "invalid type: floating point number, expected a string in \"peers\""},
      {"{" + k + ",\"x\":1e400,}", "syntax error"},
      {"{" + k + "," + k + "}", "duplicate field `secretKey`"},
      {"{" + k + ",\"x\":1,\"x\":2}", "duplicate field `x`"},
      {"{" + k + "} x", "syntax error"},
      {"{" + k + "}{}", "syntax error"},
      {"{" + k + ",}", "syntax error"},
  };
  for (const auto& [json, fragment] : cases) {
    auto r = parse_host_state(json);
    ASSERT_FALSE(r.ok()) << json;
    // Looks for a fragment in the outermost message only, so the wording around it may change
    // freely.
    EXPECT_NE(r.error().message().find(fragment), std::string::npos) << json << " -> " << r.error().message();
  }
}

// Every message of the chain, one per line.
std::string whole_report(const Error& e) {
  // Joins causes as well as the outer message, because a leaked key could sit at any depth of the
  // chain.
  std::string out;
  for (const auto& m : e.chain()) out += m + "\n";
  return out;
}

// True when any 8 consecutive digits of KEY occur in `text`.
bool shows_part_of_key(const std::string& text) {
  // Slides a window of 8 digits over the key: starts 0 to 56 for 64 digits, 57 windows in all.
  // Writing the bound as a sum avoids the unsigned wrap that `size() - 8` would give for a shorter
  // key. Seven leaked digits or fewer are not noticed.
  for (size_t i = 0; i + 8 <= KEY.size(); ++i) {
    if (text.find(KEY.substr(i, 8)) != std::string::npos) return true;
  }
  return false;
}

// Each fault lies inside the key's string or right after it, where an error message that quoted
// the surrounding input would reveal digits. Every case is checked four ways: as a host and as a
// client document, each parsed from memory and loaded from a file.
TEST(DamagedStateFiles, ReportWhereAndWhatButNeverTheKey) {
  struct Case {
    const char* what;
    std::string contents;
    const char* kind;  // the reader's description of the fault
  };
  // The cut and split keys keep pieces of 40 and 32 digits, well above the 8 that
  // shows_part_of_key needs, so a quoted fragment of them is still caught.
  const Case cases[] = {
      {"cut off after the key", "{\n  \"secretKey\": \"" + KEY, "missing closing quote"},
      {"cut off inside the key", "{\n  \"secretKey\": \"" + KEY.substr(0, 40), "missing closing quote"},
      {"bad escape after the key", "{\n  \"secretKey\": \"" + KEY + "\\q\"\n}", "forbidden character after backslash"},
      {"control character after the key", "{\n  \"secretKey\": \"" + KEY + "\x01\"\n}", "control character U+0001"},
      {"line break inside the key", "{\n  \"secretKey\": \"" + KEY.substr(0, 32) + "\n" + KEY.substr(32) + "\"\n}",
       "control character U+000A"},
      {"bad UTF-8 after the key", "{\n  \"secretKey\": \"" + KEY + "\xff\"\n}", "ill-formed UTF-8"},
      {"bad \\u escape after the key", "{\n  \"secretKey\": \"" + KEY + "\\u12\"\n}", "4 hex digits"},
  };
  for (const auto& c : cases) {
    for (bool host : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (host ? " (host state)" : " (client key)"));
      ScratchDir dir;
      const std::string path = dir / "state.json";
      spit(path, c.contents);
      auto host_parsed = parse_host_state(c.contents);
      auto client_parsed = parse_client_state(c.contents);
      ASSERT_FALSE(host_parsed.ok());
      ASSERT_FALSE(client_parsed.ok());
      const Error& parsed = host ? host_parsed.error() : client_parsed.error();
      // Both variables need some value before the role is known; only the one that the chosen
      // branch assigns is read below.
      Result<SecretKey> client = Error("unused");
      Result<LoadedHostState> hosted = Error("unused");
      if (host) {
        hosted = load_or_create_host_state(path, false);
      } else {
        client = load_or_create_client_key(path);
      }
      const Error& loaded = host ? hosted.error() : client.error();
      // The file loader must keep the parser's detail in its chain, so both errors are held to the
      // same three checks: no key digits, the kind of fault, and a line number.
      for (const Error* e : {&parsed, &loaded}) {
        const std::string report = whole_report(*e);
        EXPECT_FALSE(shows_part_of_key(report)) << report;
        EXPECT_NE(report.find(c.kind), std::string::npos) << report;
        EXPECT_NE(report.find("line "), std::string::npos) << report;
      }
      EXPECT_EQ(loaded.message(), "failed to parse " + path);
      // Never replaced by a fresh identity.
      EXPECT_EQ(slurp(path), c.contents);
    }
  }
}

// The order shows in the 63-digit key, which is both odd and too short: it is reported as invalid,
// not as having the wrong length. 62 digits decode cleanly to 31 bytes, so only the length check
// refuses them, and that error has no further cause. Bad digits do carry one, at position 1 of the
// chain.
TEST(DecodeSecret, ChecksDigitsThenLength) {
  EXPECT_TRUE(decode_secret(KEY).ok());
  std::string upper = KEY;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  auto a = decode_secret(KEY), b = decode_secret(upper);
  // Upper and lower case digits must decode to the same key, as a state file may hold either.
  EXPECT_EQ(a->public_key(), b->public_key());

  auto short_key = decode_secret(KEY.substr(0, 62));
  EXPECT_EQ(short_key.error().message(), "stored secret key must be 32 bytes");
  EXPECT_EQ(short_key.error().chain().size(), 1u);
  auto odd = decode_secret(KEY.substr(0, 63));
  EXPECT_EQ(odd.error().message(), "stored secret key is invalid");
  EXPECT_EQ(odd.error().chain().at(1), "odd number of digits");
  auto bad = decode_secret("z" + KEY.substr(1));
  EXPECT_EQ(bad.error().message(), "stored secret key is invalid");
  EXPECT_EQ(bad.error().chain().at(1), "invalid character 'z' at position 0");
}

TEST(DecodeSecret, PublicKeyMatchesRfc8032) {
  // RFC 8032 section 7.1, test 1.
  auto key = decode_secret("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->public_key().to_text(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
}

TEST(RandomBytes, DiffersBetweenDraws) { EXPECT_NE(random_bytes(), random_bytes()); }

// GoogleTest builds a new fixture for each test, so no file carries over. `dir` must stay declared
// before `path`, whose initializer uses it. Tests that plant a file create `remote` themselves
// first.
class HostStateFile : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir / "remote/host.json";
};

TEST_F(HostStateFile, CreatedWhenAbsentAndKeptAcrossLoads) {
  auto first = load_or_create_host_state(path, false);
  ASSERT_TRUE(first.ok());
  std::string text = slurp(path);
  // The final newline comes from writing the file; serialize itself does not add it.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"secretKey\": \"[0-9a-f]{64}\",\n  \"peers\": \\[\\]\n\\}\n")))
      << text;
  EXPECT_EQ(testing::mode_of(path), 0600u);
  auto second = load_or_create_host_state(path, false);
  ASSERT_TRUE(second.ok());
  // Comparing public keys proves that the second load read the stored key instead of generating
  // another.
  EXPECT_EQ(first->key.public_key(), second->key.public_key());
  EXPECT_EQ(slurp(path), text);
}

TEST_F(HostStateFile, RewrittenCanonicallyWithoutUnknownMembers) {
  std::string upper = KEY;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  std::filesystem::create_directories(dir / "remote");
  spit(path, "{\"zzz\":[1,2],\"secretKey\":\"" + upper + "\"}");
  auto r = load_or_create_host_state(path, false);
  ASSERT_TRUE(r.ok());
  // Layout is normalized, `zzz` is dropped and the missing `peers` is added, but the key's digits
  // keep the case they were stored in.
  EXPECT_EQ(slurp(path), "{\n  \"secretKey\": \"" + upper + "\",\n  \"peers\": []\n}\n");
}

// The second argument of the load asks for the reset. The emptied list must show both in the
// returned state and in the file, or the old peers would return at the next load.
TEST_F(HostStateFile, ResetPeersEmptiesTheListAndKeepsTheKey) {
  std::filesystem::create_directories(dir / "remote");
  spit(path, serialize(HostState{KEY, {PEER_A, PEER_B, PEER_A}}));
  auto r = load_or_create_host_state(path, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->state.peers.empty());
  EXPECT_EQ(slurp(path), serialize(HostState{KEY, {}}) + "\n");
}

TEST_F(HostStateFile, DamagedFilesAreReportedAndNeverOverwritten) {
  std::filesystem::create_directories(dir / "remote");
  // The first three cases fail while parsing and name the path. The last two are well-formed
  // documents whose key does not decode, so their outer message comes from decode_secret's
  // wording.
  const std::pair<std::string, std::string> cases[] = {
      {"not json", "failed to parse " + path},
      {"{\"secretKey\":\"" + KEY + "\",\"peers\":null}", "failed to parse " + path},
      {"{\"secretKey\":\"" + KEY + "\",\"peers\":[3]}", "failed to parse " + path},
      {"{\"secretKey\":\"" + KEY.substr(0, 62) + "\"}", "stored secret key must be 32 bytes"},
      {"{\"secretKey\":\"" + KEY.substr(0, 63) + "\"}", "stored secret key is invalid"},
  };
  for (const auto& [contents, message] : cases) {
    spit(path, contents);
    auto r = load_or_create_host_state(path, false);
    ASSERT_FALSE(r.ok()) << contents;
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(slurp(path), contents);
  }
}

TEST_F(HostStateFile, DirectoryAtThePathCannotBeRead) {
  // Makes `host.json` itself a directory, so the name exists but has no contents to read.
  std::filesystem::create_directories(path);
  auto r = load_or_create_host_state(path, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to read " + path);
  EXPECT_EQ(r.error().chain().size(), 2u);
}

// Loads (or creates) the state at `path` in the given role, for tables
// that run both; gives the key's public half or the error.
Result<EndpointId> load_either(bool host, const std::string& path) {
  if (host) {
    auto r = load_or_create_host_state(path, false);
    // Hands the loader's error on unwrapped, so callers can check its message and the positions in
    // its chain as if they had called the loader directly.
    if (!r) return std::move(r).error();
    return r->key.public_key();
  }
  auto r = load_or_create_client_key(path);
  if (!r) return std::move(r).error();
  return r->public_key();
}

// load_either, except that a load still waiting after 10 seconds (in the
// open of a FIFO, for a writer) counts as a failure and is let go by opening
// the FIFO for writing.
Result<EndpointId> load_without_waiting(bool host, const std::string& path) {
  // The load needs its own thread, since one blocked in open() could not be timed from the same
  // thread.
  auto pending = std::async(std::launch::async, load_either, host, path);
  if (pending.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "still waiting on " << path << " after 10 seconds";
    // Opening the write end releases a reader blocked in open(). With O_NONBLOCK the call fails
    // instead of blocking when no reader is there, hence the test of `fd`. Without the release,
    // get() below would wait forever.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  return pending.get();
}

TEST(StateThatIsNoRegularFile, RefusedAtOnceNamingThePath) {
  for (bool host : {true, false}) {
    SCOPED_TRACE(host ? "host state" : "client key");
    ScratchDir dir;
    // The FIFO has no writer, so a plain blocking open for reading would hang; `/dev/zero` opens
    // at once but never reaches an end.
    ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.json");
    // Sparse: just over the limit without taking the space.
    constexpr uintmax_t huge = 16 * 1024 * 1024 + 1;
    // resize_file needs an existing file, so an empty one is made first and then extended to
    // 16,777,217 bytes.
    spit(dir / "huge.json", "");
    std::filesystem::resize_file(dir / "huge.json", huge);
    const std::pair<std::string, std::string> cases[] = {
        {"fifo.json", "not a regular file but a FIFO"},
        {"zero.json", "not a regular file but a character device"},
        {"huge.json", "larger than 16 MiB, too large for a state file"},
    };
    for (const auto& [name, cause] : cases) {
      const std::string path = dir / name;
      auto r = load_without_waiting(host, path);
      ASSERT_FALSE(r.ok()) << name;
      EXPECT_EQ(r.error().message(), "failed to read " + path);
      EXPECT_EQ(r.error().chain().at(1), cause) << name;
    }
    // Nothing was replaced: the link is still one, the others as they were.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "zero.json"));
    EXPECT_TRUE(std::filesystem::is_fifo(dir / "fifo.json"));
    EXPECT_EQ(std::filesystem::file_size(dir / "huge.json"), huge);
    // Exactly the three entries made above: the refused loads left no temporary or other file
    // behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);
  }
}

TEST(StateThroughLinks, OnlyAMissingNameIsAbsent) {
  for (bool host : {true, false}) {
    SCOPED_TRACE(host ? "host state" : "client key");
    ScratchDir dir;
    // A missing target, and one below a missing directory.
    for (const std::string& target : {dir / "gone.json", dir / "gone/host.json"}) {
      const std::string link = dir / "dangling.json";
      // Removes the link itself, not its target. The first pass finds nothing to remove; on the
      // second, create_symlink would fail if the old link were still there.
      std::filesystem::remove(link);
      std::filesystem::create_symlink(target, link);
      auto r = load_either(host, link);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "failed to read " + link);
      EXPECT_EQ(r.error().chain().at(1), "the symbolic link's target " + target + " does not exist");
      EXPECT_TRUE(std::filesystem::is_symlink(link));
      // exists() follows links, so this shows that the load did not create a new state at the
      // missing target.
      EXPECT_FALSE(std::filesystem::exists(target));
    }
    // Each link points at the other, so resolving either never ends. The system gives up with
    // ELOOP, which is 40 on Linux.
    std::filesystem::create_symlink(dir / "loop-b", dir / "loop-a");
    std::filesystem::create_symlink(dir / "loop-a", dir / "loop-b");
    auto loop = load_either(host, dir / "loop-a");
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error().message(), "failed to read " + (dir / "loop-a"));
    EXPECT_EQ(loop.error().chain().at(1), "Too many levels of symbolic links (os error 40)");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "loop-a"));
  }
}

TEST(StateThroughLinks, UnreadableLinkIsAnErrorNotAbsent) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions; the end-to-end tests cover it with an unprivileged user";
  ScratchDir dir;
  std::filesystem::create_directories(dir / "private");
  spit(dir / "private/host.json", serialize(HostState{KEY, {}}));
  // With no permissions on the directory, the link can still be read but its target cannot be
  // looked up. That says nothing about whether the target exists, so the loader must not create a
  // key.
  chmod((dir / "private").c_str(), 0);
  std::filesystem::create_symlink(dir / "private/host.json", dir / "host.json");
  for (bool host : {true, false}) {
    auto r = load_either(host, dir / "host.json");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "failed to read " + (dir / "host.json"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "host.json"));
  }
}

TEST(StateThroughLinks, WorkingLinkKeepsItsIdentityAndStaysALink) {
  for (bool host : {true, false}) {
    SCOPED_TRACE(host ? "host state" : "client key");
    ScratchDir dir;
    std::filesystem::create_directories(dir / "real");
    auto created = load_either(host, dir / "real/state.json");
    ASSERT_TRUE(created.ok()) << created.error().message();
    const std::string before = slurp(dir / "real/state.json");
    // A relative target is resolved from the link's own directory, not from the working directory
    // of the test.
    std::filesystem::create_symlink("real/state.json", dir / "state.json");
    // Loaded (and, for the host, written back) through the link, twice.
    for (int run = 0; run < 2; ++run) {
      auto loaded = load_either(host, dir / "state.json");
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(*loaded, *created);
      // Writing back by renaming a new file onto the link's name would turn the link into a
      // regular file and leave the real one stale. The second run confirms that the first left a
      // state that still loads.
      EXPECT_TRUE(std::filesystem::is_symlink(dir / "state.json"));
      EXPECT_EQ(slurp(dir / "real/state.json"), before);
      // Only `state.json` may remain beside the target, so a write through the link must clean up
      // after itself.
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "real"), {}), 1);
    }
  }
}

TEST(ClientKeyFile, CreatedOnceAndNeverRewritten) {
  ScratchDir dir;
  // The `/` binds tighter than `+`, so the directory is joined first and the file name is appended
  // to the resulting string.
  std::string path = dir / "clients/" + std::string(64, 'c') + ".json";
  auto first = load_or_create_client_key(path);
  ASSERT_TRUE(first.ok());
  std::string text = slurp(path);
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"secretKey\": \"[0-9a-f]{64}\"\n\\}\n"))) << text;
  struct stat before {};
  ::stat(path.c_str(), &before);
  // Make any rewrite detectable: a rewrite would restore mode 0600.
  chmod(path.c_str(), 0640);
  auto second = load_or_create_client_key(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->public_key(), second->public_key());
  // The mode is the evidence: identical bytes alone could not tell an untouched file from one
  // rewritten with the same text.
  EXPECT_EQ(testing::mode_of(path), 0640u);
  EXPECT_EQ(slurp(path), text);

  // `nothex` has an even number of characters, so the complaint is about its digits, which are
  // checked before its length.
  spit(path, "{\"secretKey\":\"nothex\"}");
  auto damaged = load_or_create_client_key(path);
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error().message(), "stored secret key is invalid");
}

}  // namespace
}  // namespace quorvels
