// impair-wire: a bad network in user space, fast enough that it is never the
// bottleneck of what runs across it.
//
// Each port is a tun device (layer 3) made inside a network namespace, where
// it is that namespace's link to the wire. One process reads every packet a
// namespace sends into its tun, judges it (loss, bottleneck, delay: see
// impairment.h), holds it in a min-heap until it is due and writes it into
// the tun of the port that owns its destination (with two ports, the other
// one). With segmentation offload (the default) the kernels on both sides
// hand over 64 KiB TCP packets and UDP batches, which is what makes the wire fast; whenever
// packets must be judged one by one they are cut to the sender's MSS first.
//
//   impair-wire [--delay MS] [--jitter MS] [--loss P] [--burst N]
//               [--ge P,R[,LOSS_IN_BAD]] [--rate MBIT] [--queue BYTES]
//               [--mtu N] [--no-offload] [--seed N] [--stats FILE]
//               --port NS,IFNAME,ADDR/PREFIX[,ADDR/PREFIX...] --port ...
//
// Prints "ready" once the devices are up. Ends on SIGINT, SIGTERM or the end
// of its standard input when that is a pipe (so it never outlives a caller
// that forgot it); prints per-direction counters on standard error at the
// end and on SIGUSR1 (and writes them as JSON to --stats). Its tun devices
// vanish with it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <queue>
#include <stdexcept>
#include <string>
#include <vector>

#include "impairment.h"
#include "segment.h"

extern char** environ;

namespace {

constexpr size_t read_burst = 64;
constexpr size_t max_packet = 65536 + wire::vnet_hdr_len + 256;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "impair-wire: %s\n", what.c_str());
    std::exit(2);
}

std::string errno_text(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return out;
        start = at + 1;
    }
}

// Runs a program (no shell, arguments as given) to its end; dies unless it succeeds.
void run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (int e = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0)
        die("cannot run " + args[0] + ": " + std::strerror(e));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        die("failed: " + line);
    }
}

// An address a port owns, for routing among more than two ports.
struct Address {
    int family;
    std::array<uint8_t, 16> bytes{};

    bool matches(const uint8_t* ip, size_t len) const {
        if (family == AF_INET) return len >= 20 && (ip[0] >> 4) == 4 && std::memcmp(ip + 16, bytes.data(), 4) == 0;
        return len >= 40 && (ip[0] >> 4) == 6 && std::memcmp(ip + 24, bytes.data(), 16) == 0;
    }
};

// Counters of one direction (everything a port sent into the wire).
struct Stats {
    uint64_t read = 0, read_bytes = 0;
    uint64_t carried = 0, carried_bytes = 0;
    uint64_t delayed = 0;
    uint64_t lost_random = 0, lost_burst = 0, queue_full = 0;
    uint64_t offload_packets = 0, pieces = 0;
    uint64_t unroutable = 0, write_failed = 0;
    int64_t max_queue_bytes = 0;
};

// One namespace's link to the wire.
struct Port {
    std::string ns, ifname;
    std::vector<std::string> cidrs;
    std::vector<Address> addrs;
    int fd = -1;
    std::unique_ptr<wire::Direction> dir;  // what happens to packets this port sends
    Stats stats;
};

// A packet held until it is due; `data` is owned by the heap entry.
struct Held {
    int64_t due;
    uint64_t seq;
    int from;
    int out;
    uint32_t len;
    uint32_t count;  // wire packets it stands for (the pieces of a batch that leaves whole)
    uint8_t* data;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : seq > o.seq; }
};

int open_tun(const Port& p, bool offload) {
    const int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + p.ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0) die(errno_text(("namespace " + p.ns).c_str()));
    if (setns(target, CLONE_NEWNET) != 0) die(errno_text("setns"));
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die(errno_text("/dev/net/tun"));
    ifreq ifr{};
    if (p.ifname.size() >= IFNAMSIZ) die("interface name too long: " + p.ifname);
    std::memcpy(ifr.ifr_name, p.ifname.c_str(), p.ifname.size());
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) die(errno_text("TUNSETIFF"));
    if (offload) {
        int hdr = int(wire::vnet_hdr_len);
        if (ioctl(fd, TUNSETVNETHDRSZ, &hdr) != 0) die(errno_text("TUNSETVNETHDRSZ"));
        // UDP segmentation offload (kernels from 6.2) lets QUIC's GSO batches through whole as well.
        constexpr unsigned tcp_offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
        constexpr unsigned uso4 = 0x20, uso6 = 0x40;
        if (ioctl(fd, TUNSETOFFLOAD, tcp_offload | uso4 | uso6) != 0 && ioctl(fd, TUNSETOFFLOAD, tcp_offload) != 0)
            die(errno_text("TUNSETOFFLOAD (try --no-offload)"));
    }
    if (setns(home, CLONE_NEWNET) != 0) die(errno_text("setns back"));
    close(home);
    close(target);
    return fd;
}

class Wire {
public:
    Wire(std::vector<Port>& ports, bool offload, bool per_packet, bool coalesce, const char* stats_path)
        : ports_(ports), offload_(offload), per_packet_(per_packet), coalesce_(coalesce), stats_path_(stats_path) {}

    // Forwards until told to stop; returns the exit status.
    int run(int sig_fd, int stdin_fd) {
        ep_ = epoll_create1(EPOLL_CLOEXEC);
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (ep_ < 0 || timer_ < 0) die(errno_text("epoll/timerfd"));
        for (size_t i = 0; i < ports_.size(); ++i) add(ports_[i].fd, i);
        add(timer_, tag_timer);
        add(sig_fd, tag_signal);
        if (stdin_fd >= 0) add(stdin_fd, tag_stdin);
        std::array<epoll_event, 16> events;
        for (;;) {
            const int n = epoll_wait(ep_, events.data(), int(events.size()), -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                die(errno_text("epoll_wait"));
            }
            for (int k = 0; k < n; ++k) {
                const uint64_t tag = events[size_t(k)].data.u64;
                if (tag < ports_.size()) {
                    drain(tag);
                } else if (tag == tag_signal) {
                    signalfd_siginfo si;
                    while (read(sig_fd, &si, sizeof si) == ssize_t(sizeof si)) {
                        if (si.ssi_signo == SIGUSR1) report(false);
                        else return finish();
                    }
                } else if (tag == tag_stdin) {
                    char buf[256];
                    const ssize_t r = read(stdin_fd, buf, sizeof buf);
                    if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) return finish();
                } else if (tag == tag_timer) {
                    uint64_t ticks;
                    [[maybe_unused]] ssize_t r = read(timer_, &ticks, sizeof ticks);
                }
            }
            release();
        }
    }

private:
    static constexpr uint64_t tag_timer = 1000, tag_signal = 1001, tag_stdin = 1002;

    void add(int fd, uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) != 0) die(errno_text("epoll_ctl"));
    }

    // Reads up to a burst of packets from port `from` and judges each.
    void drain(size_t from) {
        Port& p = ports_[from];
        const int64_t now = now_ns();
        for (size_t i = 0; i < read_burst; ++i) {
            const ssize_t r = read(p.fd, buf_.data(), buf_.size());
            if (r < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) die(errno_text("read tun"));
                return;
            }
            const size_t len = size_t(r);
            p.stats.read++;
            p.stats.read_bytes += len - hdr();
            const int out = route(from, buf_.data() + hdr(), len - hdr());
            if (out < 0) {
                p.stats.unroutable++;
                continue;
            }
            if (offload_ && per_packet_ && cut(p, out, len, now)) continue;
            hold(p, out, buf_.data(), len, p.dir->judge(uint32_t(len - hdr()), now), now, 1);
        }
    }

    size_t hdr() const { return offload_ ? wire::vnet_hdr_len : 0; }

    // The index of the port a packet (IP header first) from port `from` goes to, or -1.
    int route(size_t from, const uint8_t* ip, size_t len) const {
        if (ports_.size() == 2) return int(1 - from);
        for (size_t i = 0; i < ports_.size(); ++i) {
            if (i == from) continue;
            for (const auto& a : ports_[i].addrs)
                if (a.matches(ip, len)) return int(i);
        }
        return -1;
    }

    // Judges the pieces of the offload batch in buf_ one by one; returns false when it is not a batch.
    // When only loss is asked for, every piece gets the same due time, so a batch that lost nothing
    // leaves whole (the receiving kernel sees the same bytes at the same time, for a fraction of the
    // work); otherwise the survivors leave as single packets.
    bool cut(Port& p, int out, size_t len, int64_t now) {
        verdicts_.clear();
        const size_t n = wire::segment(buf_.data(), len, scratch_, [&](const uint8_t*, size_t l) {
            verdicts_.push_back(p.dir->judge(uint32_t(l - hdr()), now));
        }, false);
        if (n == 0) return false;
        p.stats.offload_packets++;
        p.stats.pieces += n;
        bool all = coalesce_;
        for (const auto& v : verdicts_) all = all && v.fate == wire::Fate::carried;
        if (all) {
            hold(p, out, buf_.data(), len, verdicts_[0], now, uint32_t(n));
            return true;
        }
        size_t i = 0;
        wire::segment(buf_.data(), len, scratch_,
                      [&](const uint8_t* d, size_t l) { hold(p, out, d, l, verdicts_[i++], now, 1); });
        return true;
    }

    // Counts a judged packet (standing for `count` wire packets) and writes it now or holds it until due.
    void hold(Port& p, int out, const uint8_t* data, size_t len, const wire::Verdict& v, int64_t now,
              uint32_t count) {
        switch (v.fate) {
        case wire::Fate::lost_random: p.stats.lost_random++; return;
        case wire::Fate::lost_burst: p.stats.lost_burst++; return;
        case wire::Fate::queue_full: p.stats.queue_full++; return;
        case wire::Fate::carried: break;
        }
        const int64_t backlog = p.dir->backlog_bytes(now);
        if (backlog > p.stats.max_queue_bytes) p.stats.max_queue_bytes = backlog;
        if (v.due <= now && heap_.empty()) {
            deliver(p, out, data, len, count);
            return;
        }
        p.stats.delayed += count;
        auto* copy = static_cast<uint8_t*>(std::malloc(len));
        if (!copy) die("out of memory");
        std::memcpy(copy, data, len);
        heap_.push(Held{v.due, seq_++, int(&p - ports_.data()), out, uint32_t(len), count, copy});
    }

    void deliver(Port& from, int out, const uint8_t* data, size_t len, uint32_t count) {
        for (;;) {
            if (write(ports_[size_t(out)].fd, data, len) == ssize_t(len)) {
                from.stats.carried += count;
                from.stats.carried_bytes += len - hdr();
                return;
            }
            if (errno == EINTR) continue;
            from.stats.write_failed += count;
            return;
        }
    }

    // Writes every held packet that is due and re-arms the timer for the next one.
    void release() {
        if (heap_.empty()) return;
        const int64_t now = now_ns();
        while (!heap_.empty() && heap_.top().due <= now) {
            const Held h = heap_.top();
            heap_.pop();
            deliver(ports_[size_t(h.from)], h.out, h.data, h.len, h.count);
            std::free(h.data);
        }
        if (heap_.empty()) return;
        itimerspec its{};
        const int64_t due = heap_.top().due;
        its.it_value.tv_sec = due / 1000000000;
        its.it_value.tv_nsec = due % 1000000000;
        if (timerfd_settime(timer_, TFD_TIMER_ABSTIME, &its, nullptr) != 0) die(errno_text("timerfd_settime"));
    }

    std::string stats_text(const Port& p, const std::string& to) const {
        const Stats& s = p.stats;
        char line[512];
        std::snprintf(line, sizeof line,
                      "impair-wire %s>%s read=%llu read_bytes=%llu carried=%llu carried_bytes=%llu delayed=%llu "
                      "lost_random=%llu lost_burst=%llu queue_full=%llu max_queue_bytes=%lld offload_packets=%llu "
                      "pieces=%llu unroutable=%llu write_failed=%llu",
                      p.ns.c_str(), to.c_str(), (unsigned long long)s.read, (unsigned long long)s.read_bytes,
                      (unsigned long long)s.carried, (unsigned long long)s.carried_bytes,
                      (unsigned long long)s.delayed, (unsigned long long)s.lost_random,
                      (unsigned long long)s.lost_burst, (unsigned long long)s.queue_full,
                      (long long)s.max_queue_bytes, (unsigned long long)s.offload_packets,
                      (unsigned long long)s.pieces, (unsigned long long)s.unroutable,
                      (unsigned long long)s.write_failed);
        return line;
    }

    std::string stats_json(const Port& p) const {
        const Stats& s = p.stats;
        char line[640];
        std::snprintf(line, sizeof line,
                      "{\"from\":\"%s\",\"read\":%llu,\"read_bytes\":%llu,\"carried\":%llu,\"carried_bytes\":%llu,"
                      "\"delayed\":%llu,\"lost_random\":%llu,\"lost_burst\":%llu,\"queue_full\":%llu,"
                      "\"max_queue_bytes\":%lld,\"offload_packets\":%llu,\"pieces\":%llu,\"unroutable\":%llu,"
                      "\"write_failed\":%llu}",
                      p.ns.c_str(), (unsigned long long)s.read, (unsigned long long)s.read_bytes,
                      (unsigned long long)s.carried, (unsigned long long)s.carried_bytes,
                      (unsigned long long)s.delayed, (unsigned long long)s.lost_random,
                      (unsigned long long)s.lost_burst, (unsigned long long)s.queue_full,
                      (long long)s.max_queue_bytes, (unsigned long long)s.offload_packets,
                      (unsigned long long)s.pieces, (unsigned long long)s.unroutable,
                      (unsigned long long)s.write_failed);
        return line;
    }

    // Prints the counters of every direction (and writes them to the stats file when asked to).
    void report(bool final) {
        ++reports_;
        std::string json = "{\"final\":" + std::string(final ? "true" : "false") +
                           ",\"reports\":" + std::to_string(reports_) + ",\"directions\":[";
        for (size_t i = 0; i < ports_.size(); ++i) {
            const std::string to = ports_.size() == 2 ? ports_[1 - i].ns : "*";
            std::fprintf(stderr, "%s\n", stats_text(ports_[i], to).c_str());
            json += (i ? "," : "") + stats_json(ports_[i]);
        }
        json += "]}\n";
        std::fflush(stderr);
        if (stats_path_) {
            const std::string tmp = std::string(stats_path_) + ".tmp";
            if (FILE* f = std::fopen(tmp.c_str(), "w")) {
                std::fputs(json.c_str(), f);
                std::fclose(f);
                std::rename(tmp.c_str(), stats_path_);
            }
        }
    }

    int finish() {
        report(true);
        return 0;
    }

    std::vector<Port>& ports_;
    bool offload_;
    bool per_packet_;
    bool coalesce_;  // only loss is judged per packet: a batch that lost nothing may leave whole
    const char* stats_path_;
    int ep_ = -1;
    int timer_ = -1;
    std::vector<uint8_t> buf_ = std::vector<uint8_t>(max_packet);
    std::vector<uint8_t> scratch_;
    std::vector<wire::Verdict> verdicts_;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> heap_;
    uint64_t seq_ = 0;
    uint64_t reports_ = 0;  // reports written so far, so a reader can tell a fresh one from the last
};

double number(const char* flag, const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end != '\0' || v < 0) die(std::string("bad value for ") + flag + ": " + text);
    return v;
}

void usage() {
    std::fprintf(stderr,
                 "usage: impair-wire [--delay MS] [--jitter MS] [--loss P] [--burst N] [--ge P,R[,LOSS_IN_BAD]]\n"
                 "                   [--rate MBIT] [--queue BYTES] [--mtu N] [--no-offload] [--seed N]\n"
                 "                   [--stats FILE] --port NS,IFNAME,ADDR/PREFIX[,...] --port ...\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    wire::LinkSettings s;
    std::vector<Port> ports;
    uint64_t seed = 1;
    bool seeded = false, offload = true;
    int mtu = 1500;
    const char* stats_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--delay") s.delay_ns = int64_t(number("--delay", value()) * 1e6);
        else if (a == "--jitter") s.jitter_ns = int64_t(number("--jitter", value()) * 1e6);
        else if (a == "--loss") s.loss = number("--loss", value());
        else if (a == "--burst") s.burst = uint32_t(number("--burst", value()));
        else if (a == "--ge") {
            const auto f = split(value(), ',');
            if (f.size() < 2 || f.size() > 3) die("--ge takes P,R[,LOSS_IN_BAD]");
            s.ge_p = number("--ge", f[0].c_str());
            s.ge_r = number("--ge", f[1].c_str());
            if (f.size() == 3) s.ge_loss_bad = number("--ge", f[2].c_str());
        } else if (a == "--rate") s.rate_bytes_per_s = number("--rate", value()) * 1e6 / 8;
        else if (a == "--queue") s.queue_bytes = int64_t(number("--queue", value()));
        else if (a == "--mtu") mtu = int(number("--mtu", value()));
        else if (a == "--no-offload") offload = false;
        else if (a == "--seed") {
            seed = uint64_t(number("--seed", value()));
            seeded = true;
        } else if (a == "--stats") stats_path = value();
        else if (a == "--port") {
            const auto f = split(value(), ',');
            if (f.size() < 2 || f[0].empty() || f[1].empty()) die("--port takes NS,IFNAME,ADDR/PREFIX[,...]");
            Port p;
            p.ns = f[0];
            p.ifname = f[1];
            for (size_t k = 2; k < f.size(); ++k) {
                const std::string host = f[k].substr(0, f[k].find('/'));
                Address addr{host.find(':') == std::string::npos ? AF_INET : AF_INET6};
                if (inet_pton(addr.family, host.c_str(), addr.bytes.data()) != 1) die("bad address: " + f[k]);
                p.addrs.push_back(addr);
                p.cidrs.push_back(f[k]);
            }
            ports.push_back(std::move(p));
        } else usage();
    }
    if (ports.size() < 2) die("a wire needs at least two ports");
    if (s.jitter_ns > s.delay_ns) die("--jitter must not exceed --delay");
    if (s.loss > 1 || s.ge_p > 1 || s.ge_r > 1 || s.ge_loss_bad > 1) die("chances are between 0 and 1");
    if (s.rate_bytes_per_s > 0 && s.queue_bytes == 0) s.queue_bytes = 1 << 20;
    if (!seeded) seed = uint64_t(now_ns());

    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&mask, sig);
    if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) die(errno_text("sigprocmask"));
    const int sig_fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (sig_fd < 0) die(errno_text("signalfd"));
    signal(SIGPIPE, SIG_IGN);

    for (size_t i = 0; i < ports.size(); ++i) {
        Port& p = ports[i];
        p.fd = open_tun(p, offload);
        p.dir = std::make_unique<wire::Direction>(s, seed * 7919 + i);
        for (const auto& c : p.cidrs) {
            std::vector<std::string> cmd = {"ip", "-n", p.ns, "addr", "add", c, "dev", p.ifname};
            if (c.find(':') != std::string::npos) cmd.push_back("nodad");
            run(cmd);
        }
        run({"ip", "-n", p.ns, "link", "set", "dev", p.ifname, "mtu", std::to_string(mtu), "txqueuelen", "10000",
             "up"});
    }

    struct stat st;
    const int stdin_fd = fstat(0, &st) == 0 && S_ISFIFO(st.st_mode) ? 0 : -1;
    if (stdin_fd >= 0) fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    std::printf("ready\n");
    std::fflush(stdout);
    Wire w(ports, offload, s.per_packet(), s.jitter_ns == 0 && s.rate_bytes_per_s <= 0, stats_path);
    return w.run(sig_fd, stdin_fd);
}
