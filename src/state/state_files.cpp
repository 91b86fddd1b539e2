#include "state/state_files.hpp"

#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "platform/hex.hpp"
#include "state/paths.hpp"

namespace quorvels {

namespace {

std::string json_string(const std::string& s) {
  // With the `replace` handler, bytes that are not valid UTF-8 become the replacement character;
  // the default handler would throw.
  return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string serialize(const HostState& state) {
  std::string out = "{\n  \"secretKey\": " + json_string(state.secret_key) + ",\n  \"peers\": ";
  if (state.peers.empty()) {
    out += "[]\n";
  } else {
    out += "[\n";
    for (size_t i = 0; i < state.peers.size(); ++i) {
      // The comma goes between entries, not after the last, since JSON allows no trailing comma.
      out += "    " + json_string(state.peers[i]) + (i + 1 < state.peers.size() ? ",\n" : "\n");
    }
    out += "  ]\n";
  }
  out += "}";
  return out;
}

std::string serialize(const ClientState& state) {
  return "{\n  \"secretKey\": " + json_string(state.secret_key) + "\n}";
}

namespace {

// The reader's message with its position and kind but without the text it
// last read: that text is the file's content, and in a damaged state file it
// is the secret key. A message whose layout is not the expected one is
// replaced by a generic one rather than passed on.
std::string describe_parse_error(std::string what, const std::string& last_token) {
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (auto close = what.find("] "); what.starts_with("[") && close != std::string::npos) what.erase(0, close + 2);
  // Removing just this piece keeps what the library may say after it, such as which token it
  // expected. The second branch cuts everything from "; last read" on, because there the end of
  // the token cannot be located.
  const std::string quoted = "; last read: '" + last_token + "'";
  if (auto at = what.find(quoted); at != std::string::npos) {
    what.erase(at, quoted.size());
  } else if (auto cut = what.find("; last read"); cut != std::string::npos) {
    what.erase(cut);
  }
  // The rest is the library's fixed wording; a token that still shows up in
  // it came from somewhere unexpected.
  if (last_token.size() > 3 && what.find(last_token) != std::string::npos) {
    const auto colon = what.find(": ");
    return (colon == std::string::npos ? std::string("parse error") : what.substr(0, colon)) + ": syntax error";
  }
  return what;
}

// A streaming reader for the two state documents. It reads the top-level
// object member by member, so that duplicated members and wrong types are
// caught with a precise message and ignored members cost nothing.
class StateReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `want_peers` is true for a host document. For a client document "peers" is an ignored member,
  // whatever its type.
  explicit StateReader(bool want_peers) : want_peers_(want_peers) {}

  bool want_peers() const { return want_peers_; }

  std::optional<std::string> secret_key;
  std::optional<std::vector<std::string>> peers;
  // The first failure's message. A callback that returns false stops the parser, and read_state
  // then reports this text.
  std::string error;

  bool null() override { return scalar("null"); }
  bool boolean(bool) override { return scalar("boolean"); }
  bool number_integer(number_integer_t) override { return scalar("integer"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("integer"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("floating point number"); }
  // JSON text has no binary values, but the library's interface requires the callback.
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool string(string_t& s) override {
    if (depth_ == 0) return fail("invalid type: string, expected an object");
    if (depth_ == 1) {
      if (key_ == "secretKey") {
        secret_key = s;
        return true;
      }
      if (key_ == "peers" && want_peers_) return fail("invalid type: string, expected a sequence for \"peers\"");
      return true;
    }
    if (in_peers_ && depth_ == 2) {
      // start_array has already created the vector, so the optional holds a value here.
      peers->push_back(s);
      return true;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      ++depth_;
      return true;
    }
    if (depth_ == 1 && key_ == "secretKey") return fail("invalid type: map, expected a string for \"secretKey\"");
    if (depth_ == 1 && key_ == "peers" && want_peers_) {
      return fail("invalid type: map, expected a sequence for \"peers\"");
    }
    if (in_peers_ && depth_ == 2) return fail("invalid type: map, expected a string in \"peers\"");
    // Objects inside ignored members are counted too, so that their contents are not mistaken for
    // top-level members.
    ++depth_;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ == 1) {
      // Keys of ignored members are recorded as well, so a repeated unknown member is also
      // refused. Keys in nested objects are not looked at: a "secretKey" inside an ignored member
      // neither counts nor clashes.
      if (!seen_.insert(k).second) return fail("duplicate field `" + k + "`");
      key_ = k;
    }
    return true;
  }

  bool end_object() override {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("invalid type: sequence, expected an object");
    if (depth_ == 1 && key_ == "secretKey") return fail("invalid type: sequence, expected a string for \"secretKey\"");
    if (depth_ == 1 && key_ == "peers" && want_peers_) {
      // Makes an empty list even when no string follows. Depth goes from 1 to 2 below, which is
      // where string() collects the entries.
      peers.emplace();
      in_peers_ = true;
    } else if (in_peers_ && depth_ == 2) {
      return fail("invalid type: sequence, expected a string in \"peers\"");
    }
    ++depth_;
    return true;
  }

  bool end_array() override {
    --depth_;
    // Back at depth 1 the array of a top-level member has closed. An inner array of an ignored
    // member ends at depth 2 or more.
    if (depth_ == 1) in_peers_ = false;
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) override {
    // A valid number too large for a double: the reader cannot go on past
    // it, so where a number is allowed the caller reads the text again with
    // such numbers replaced.
    if (ex.id == NUMBER_OVERFLOW) {
      if (!scalar("floating point number")) return false;
      number_overflow = true;
      return false;
    }
    return fail(describe_parse_error(ex.what(), last_token));
  }

  bool number_overflow = false;

 private:
  // Shared by the callbacks for values that are neither strings nor containers. Such a value is
  // accepted just inside an ignored member.
  bool scalar(const std::string& type) {
    if (depth_ == 0) return fail("invalid type: " + type + ", expected an object");
    if (depth_ == 1 && key_ == "secretKey") return fail("invalid type: " + type + ", expected a string for \"secretKey\"");
    if (depth_ == 1 && key_ == "peers" && want_peers_) {
      return fail("invalid type: " + type + ", expected a sequence for \"peers\"");
    }
    if (in_peers_ && depth_ == 2) return fail("invalid type: " + type + ", expected a string in \"peers\"");
    return true;
  }

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  static constexpr int NUMBER_OVERFLOW = 406;

  bool want_peers_;
  // 0 before the top-level object, 1 among its members, 2 or more inside a member's value. Each
  // start callback that succeeds adds one and each end callback takes one off; the type checks
  // rely on this balance.
  int depth_ = 0;
  bool in_peers_ = false;
  // The latest top-level key. It stays the same while a nested value is read.
  std::string key_;
  std::set<std::string> seen_;
};

// `json` with every number outside a double's range replaced by "0.0" and
// spaces, so that the positions of everything else stay as they were. Text
// inside strings is left alone.
std::string without_overflowing_numbers(std::string_view json) {
  std::string out(json);
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    size_t end = i;
    while (end < out.size() && (std::isdigit(static_cast<unsigned char>(out[end])) || out[end] == '-' ||
                                out[end] == '+' || out[end] == '.' || out[end] == 'e' || out[end] == 'E')) {
      ++end;
    }
    const std::string token = out.substr(i, end - i);
    if (token.size() >= 3 && !std::isfinite(std::strtod(token.c_str(), nullptr))) {
      out.replace(i, token.size(), "0.0" + std::string(token.size() - 3, ' '));
    }
    i = end - 1;
  }
  return out;
}

bool sax_read(std::string_view json, StateReader& reader) {
  return nlohmann::json::sax_parse(json.begin(), json.end(), &reader, nlohmann::json::input_format_t::json, true);
}

Status read_state(std::string_view json, StateReader& reader) {
  bool ok = sax_read(json, reader);
  if (!ok && reader.number_overflow) {
    reader = StateReader(reader.want_peers());
    ok = sax_read(without_overflowing_numbers(json), reader);
  }
  if (!ok) return Error(reader.error.empty() ? "invalid JSON" : reader.error);
  if (!reader.secret_key) return Error("missing field `secretKey`");
  return {};
}

}  // namespace

Result<HostState> parse_host_state(std::string_view json) {
  StateReader reader(true);
  QR_TRY_STATUS(read_state(json, reader));
  // read_state has made sure that the key is present. A document without "peers" gives an empty
  // list.
  return HostState{*reader.secret_key, reader.peers.value_or(std::vector<std::string>{})};
}

Result<ClientState> parse_client_state(std::string_view json) {
  StateReader reader(false);
  QR_TRY_STATUS(read_state(json, reader));
  return ClientState{*reader.secret_key};
}

Result<SecretKey> decode_secret(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::move(bytes).error().context("stored secret key is invalid");
  // Must come before the copy, which would otherwise run past the 32-byte array. The text
  // therefore stands for 64 hexadecimal digits.
  if (bytes->size() != 32) return Error("stored secret key must be 32 bytes");
  std::array<uint8_t, 32> seed;
  std::copy(bytes->begin(), bytes->end(), seed.begin());
  // sodium_memzero is used because the compiler may drop an ordinary clearing of memory that is
  // about to be released.
  sodium_memzero(bytes->data(), bytes->size());
  SecretKey key(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::array<uint8_t, 32> random_bytes() {
  std::array<uint8_t, 32> out;
  // sodium_init returns 1 when the library is already set up, so repeated calls pass.
  if (sodium_init() < 0) std::abort();  // no usable randomness: nothing is safe
  randombytes_buf(out.data(), out.size());
  return out;
}

namespace {

// The largest state file read: a real one is a few kilobytes even with
// thousands of peers, so anything near this is not a state file.
constexpr off_t MAX_STATE_FILE = 16 * 1024 * 1024;
constexpr const char* TOO_LARGE = "larger than 16 MiB, too large for a state file";

// Why an open file is not one to read state from: the kind of anything but
// a regular file (a FIFO would wait for a writer, a device such as
// /dev/zero never ends), or a size beyond MAX_STATE_FILE.
std::optional<Error> unfit_for_state(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode)  ? "a FIFO"
                       : S_ISCHR(st.st_mode) ? "a character device"
                       : S_ISBLK(st.st_mode) ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "of an unknown type";
    return Error(std::string("not a regular file but ") + kind);
  }
  if (st.st_size > MAX_STATE_FILE) return Error(TOO_LARGE);
  return std::nullopt;
}

// The contents of the file at `path`, or nothing when there is no file by
// that name at all. A symbolic link whose target is missing is not "no
// file": starting afresh there would replace the identity the link points
// to. Anything but a regular file of at most MAX_STATE_FILE bytes is
// refused at once. Any other failure to read names the path.
Result<std::optional<std::string>> read_if_present(const std::string& path) {
  const auto failed = [&path](Error e) { return std::move(e).context("failed to read " + display_lossy(path)); };
  // Without O_NONBLOCK, opening a FIFO would wait for a writer; a regular
  // file reads the same either way.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // A name in a directory we may not enter counts as absent, as when
    // nothing is there: creating the state then fails at that directory and
    // says so. Behind a link it does not: the link would be replaced.
    const bool hidden = err == EACCES && ::lstat(path.c_str(), &st) != 0 && errno == EACCES;
    if (hidden) return std::optional<std::string>();
    if (err != ENOENT) return failed(Error::from_errno(err));
    if (::lstat(path.c_str(), &st) != 0) return std::optional<std::string>();
    if (!S_ISLNK(st.st_mode)) return failed(Error::from_errno(err));
    auto target = resolve_final_link(path);
    if (!target) return failed(std::move(target).error());
    return failed(Error::from_errno(err).context("the symbolic link's target " + display_lossy(*target) +
                                                 " does not exist"));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(Error::from_errno(errno));
  if (auto unfit = unfit_for_state(st)) return failed(std::move(*unfit));
  std::string data;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(Error::from_errno(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // A file that grows while it is read is held to the same limit.
    if (data.size() > static_cast<size_t>(MAX_STATE_FILE)) {
      return failed(Error(TOO_LARGE));
    }
  }
  return std::optional<std::string>(std::move(data));
}

std::string new_key_text() {
  auto seed = random_bytes();
  std::string text = hex_encode(seed);
  sodium_memzero(seed.data(), seed.size());
  return text;
}

}  // namespace

Result<LoadedHostState> load_or_create_host_state(const std::string& path, bool reset_peers) {
  HostState state;
  QR_TRY(std::optional<std::string> data, read_if_present(path));
  if (!data) {
    state.secret_key = new_key_text();
  } else {
    auto parsed = parse_host_state(*data);
    if (!parsed) return std::move(parsed).error().context("failed to parse " + display_lossy(path));
    state = std::move(*parsed);
  }
  // Decoding comes before the write, so a file whose key is invalid is left as it was. A parse
  // failure has already returned above.
  QR_TRY(SecretKey key, decode_secret(state.secret_key));
  if (reset_peers) state.peers.clear();
  // The write happens even when nothing changed. Members the reader ignored are not part of
  // HostState and so do not survive it.
  QR_TRY_STATUS(write_private(path, serialize(state)));
  return LoadedHostState{std::move(key), std::move(state)};
}

Result<SecretKey> load_or_create_client_key(const std::string& path) {
  QR_TRY(std::optional<std::string> data, read_if_present(path));
  if (!data) {
    ClientState state{new_key_text()};
    QR_TRY(SecretKey key, decode_secret(state.secret_key));
    // If the new key cannot be stored, the call fails instead of returning a key that would be
    // different on the next start.
    QR_TRY_STATUS(write_private(path, serialize(state)));
    return key;
  }
  auto parsed = parse_client_state(*data);
  if (!parsed) return std::move(parsed).error().context("failed to parse " + display_lossy(path));
  return decode_secret(parsed->secret_key);
}

}  // namespace quorvels
