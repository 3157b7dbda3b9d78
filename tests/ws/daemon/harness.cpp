/*
 * Starts programs as child processes through posix_spawn, wiring their standard streams to pipes
 * or /dev/null, and waits for or kills them with deadlines. Daemon runs the daemon with standard
 * error piped: a reader thread splits that stream into lines under mutex_ and signals changed_,
 * and the wait methods poll the collected lines against that signal. WsClient writes one command
 * line to a client's standard input and reads back one answer line from its output. Other helpers
 * probe the loopback port, find the process listening on a port through /proc, and convert between
 * bytes and hex.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

extern char **environ;

namespace vqtest {

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds until deadline, clamped at 0, so callers use 0 both as the expiry test and as a
// never-negative poll timeout.
int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Splits on runs of whitespace; an empty or blank string gives no words.
std::vector<std::string> split_words(const std::string &s)
{
    std::vector<std::string> words;
    std::istringstream in(s);
    std::string w;
    while (in >> w)
        words.push_back(w);
    return words;
}

} // namespace

Child spawn(const std::vector<std::string> &argv, bool pipe_in, bool pipe_out, bool pipe_err,
            const std::vector<std::string> &env)
{
    Child c;
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps these descriptors out of the child; only the dup2 copies below, which do not
    // carry the flag, survive the exec.
    if ((pipe_in && pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (pipe_out && pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (pipe_err && pipe2(err_pipe, O_CLOEXEC) != 0))
        return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (pipe_in)
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    if (pipe_out)
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    if (pipe_err)
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // The child gets the parent's whole environment with the extra entries appended after it.
    std::vector<std::string> env_strings;
    for (char **e = environ; *e != nullptr; ++e)
        env_strings.push_back(*e);
    env_strings.insert(env_strings.end(), env.begin(), env.end());
    std::vector<char *> envp;
    // The pointers refer into env_strings, which must outlive the posix_spawnp call below.
    for (auto &e : env_strings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    auto close_both = [](int p[2]) {
        if (p[0] >= 0)
            close(p[0]);
        if (p[1] >= 0)
            close(p[1]);
    };
    // Spawn failed: close every pipe end and return c with pid -1 and no descriptors.
    if (rc != 0) {
        close_both(in_pipe);
        close_both(out_pipe);
        close_both(err_pipe);
        return c;
    }
    // The parent closes the child's ends, so reading out or err sees end of file once the child
    // exits, and closing c.in gives the child end of file on its input.
    c.pid = pid;
    if (pipe_in) {
        close(in_pipe[0]);
        c.in = in_pipe[1];
    }
    if (pipe_out) {
        close(out_pipe[1]);
        c.out = out_pipe[0];
    }
    if (pipe_err) {
        close(err_pipe[1]);
        c.err = err_pipe[0];
    }
    return c;
}

// Each of descriptors 0 to 2 is either closed or opened on /dev/null; for example closed = 5 (bits
// 0 and 2) closes input and error and puts output on /dev/null.
Child spawn_with_closed_streams(const std::vector<std::string> &argv, unsigned closed)
{
    Child c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd) {
        if (closed & 1u << fd)
            posix_spawn_file_actions_addclose(&fa, fd);
        else
            posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    }
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0)
        c.pid = pid;
    posix_spawn_file_actions_destroy(&fa);
    return c;
}

// Polls waitpid without blocking every 10 ms; a result of 0 means still running. On timeout the
// child is killed and reaped with a blocking wait, so no zombie remains; waitpid errors also give
// -1.
int wait_exit(pid_t pid, int max_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return status;
        if (r < 0)
            return -1;
        if (ms_left(deadline) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
}

// Output is read to end of file before wait_exit runs, so max_ms only starts counting once the
// child's standard output has closed.
int run_collect(const std::vector<std::string> &argv, std::string *out, int max_ms)
{
    Child child = spawn(argv, false, true, false);
    if (child.pid <= 0)
        return -1;
    char buf[4096];
    ssize_t n;
    while ((n = read(child.out, buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    close(child.out);
    return wait_exit(child.pid, max_ms);
}

// The emulator string is split into words and prefixed, so an emulator of "emu -x" gives {"emu",
// "-x", daemon path, args...}; an empty one runs the daemon directly.
std::vector<std::string> daemon_command(const std::vector<std::string> &args)
{
    std::vector<std::string> cmd = split_words(VQ_EMULATOR);
    cmd.push_back(VQRDPWS_PATH);
    cmd.insert(cmd.end(), args.begin(), args.end());
    return cmd;
}

// Only standard error is piped; the reader thread starts only if that pipe exists, and it shares
// lines_, partial_ and eof_ with the other methods through mutex_.
Daemon::Daemon(const std::vector<std::string> &args)
{
    child_ = spawn(daemon_command(args), false, false, true);
    if (child_.err >= 0)
        reader_ = std::thread([this] { read_lines(); });
}

// Killing and reaping first makes the reader see end of file, so join returns; the descriptor is
// closed only after the thread stops reading it. After stop() the pid is -1 and no signal is sent.
Daemon::~Daemon()
{
    if (child_.pid > 0) {
        kill(child_.pid, SIGKILL);
        waitpid(child_.pid, nullptr, 0);
    }
    if (reader_.joinable())
        reader_.join();
    if (child_.err >= 0)
        close(child_.err);
}

// Bytes collect in partial_ and each complete line moves to lines_ without its newline; chunks
// "ab\ncd" then "e\n" give "ab" and then "cde". On end of file or a read error, a trailing
// unterminated line is kept and eof_ is set.
void Daemon::read_lines()
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(child_.err, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        std::lock_guard<std::mutex> g(mutex_);
        if (n <= 0) {
            if (!partial_.empty())
                lines_.push_back(partial_);
            partial_.clear();
            eof_ = true;
            changed_.notify_all();
            return;
        }
        partial_.append(buf, static_cast<size_t>(n));
        size_t pos;
        while ((pos = partial_.find('\n')) != std::string::npos) {
            lines_.push_back(partial_.substr(0, pos));
            partial_.erase(0, pos + 1);
        }
        changed_.notify_all();
    }
}

// Succeeds when anything accepts on the port, not necessarily this daemon.
bool Daemon::wait_ready(int max_ms) const
{
    return wait_port_ready(max_ms);
}

// A fresh socket per attempt, closed at once; do-while makes max_ms 0 still try once, with 20 ms
// between attempts.
bool wait_port_ready(int max_ms)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    do {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(34543);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        close(fd);
        if (rc == 0)
            return true;
        usleep(20000);
    } while (ms_left(deadline) > 0);
    return false;
}

std::vector<std::string> Daemon::lines() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
}

// Counts lines containing text, not occurrences: a line holding it twice counts once, and an empty
// text matches every line.
size_t Daemon::count(const std::string &text) const
{
    std::lock_guard<std::mutex> g(mutex_);
    size_t n = 0;
    for (const auto &l : lines_)
        n += l.find(text) != std::string::npos;
    return n;
}

// An empty and_text matches every line, since searching for "" always succeeds.
std::string Daemon::find(const std::string &text, const std::string &and_text) const
{
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto &l : lines_) {
        if (l.find(text) != std::string::npos && l.find(and_text) != std::string::npos)
            return l;
    }
    return "";
}

// The 50 ms cap on each wait covers a notification that lands between find releasing the lock and
// the wait taking it; after end of file or timeout a final find picks up lines added meanwhile.
bool Daemon::wait_line(const std::string &text, int max_ms, const std::string &and_text) const
{
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
        if (!find(text, and_text).empty())
            return true;
        std::unique_lock<std::mutex> g(mutex_);
        if (eof_ || ms_left(deadline) == 0)
            break;
        changed_.wait_for(g, std::chrono::milliseconds(50));
    }
    return !find(text, and_text).empty();
}

// Same scheme as wait_line, with a count threshold instead of a match.
bool Daemon::wait_count(const std::string &text, size_t n, int max_ms) const
{
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
        if (count(text) >= n)
            return true;
        std::unique_lock<std::mutex> g(mutex_);
        if (eof_ || ms_left(deadline) == 0)
            break;
        changed_.wait_for(g, std::chrono::milliseconds(50));
    }
    return count(text) >= n;
}

// The predicate form ignores spurious wakeups; if no reader thread was started, eof_ stays false
// and this times out.
bool Daemon::wait_eof(int max_ms) const
{
    std::unique_lock<std::mutex> g(mutex_);
    return changed_.wait_for(g, std::chrono::milliseconds(max_ms), [this] { return eof_; });
}

// pid is cleared even when wait_exit timed out and killed the child, so the destructor never
// signals a reaped pid.
int Daemon::stop(int sig, int max_ms)
{
    if (child_.pid <= 0)
        return -1;
    kill(child_.pid, sig);
    int status = wait_exit(child_.pid, max_ms);
    child_.pid = -1;
    return status;
}

// Any kind other than Node is named Python.
const char *kind_name(WsClient::Kind kind)
{
    return kind == WsClient::Kind::Node ? "Node" : "Python";
}

WsClient::WsClient(Kind kind)
{
    if (kind == Kind::Node)
        child_ = spawn({"node", VQ_CLIENT_JS}, true, true, false, {"NODE_PATH=/usr/share/nodejs"});
    else
        child_ = spawn({"/usr/bin/python3", VQ_CLIENT_PY}, true, true, false,
                       {"PYTHONDONTWRITEBYTECODE=1"});
}

// Closing input first lets the client see end of file and exit by itself within 10 s; otherwise
// wait_exit kills it.
WsClient::~WsClient()
{
    if (child_.in >= 0)
        close(child_.in);
    if (child_.pid > 0 && wait_exit(child_.pid, 10000) == -1)
        fprintf(stderr, "client did not end in time\n");
    if (child_.out >= 0)
        close(child_.out);
}

// Writes the whole line, retrying partial writes and EINTR, then returns the first buffered line.
// Extra lines stay in buffered_ for later calls, so a read of "ok a\nok b\n" answers this call
// with "ok a" and the next with "ok b" without reading. Write failure, timeout or end of file give
// "".
std::string WsClient::cmd(const std::string &line, int max_ms)
{
    if (child_.pid <= 0)
        return "";
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
        ssize_t n = write(child_.in, l.data() + off, l.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return "";
        off += static_cast<size_t>(n);
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    char buf[65536];
    for (;;) {
        size_t pos = buffered_.find('\n');
        if (pos != std::string::npos) {
            std::string answer = buffered_.substr(0, pos);
            buffered_.erase(0, pos + 1);
            return answer;
        }
        pollfd p{child_.out, POLLIN, 0};
        int left = ms_left(deadline);
        // One deadline covers all reads for this command, so several partial reads cannot extend
        // it.
        if (left == 0 || poll(&p, 1, left) <= 0)
            return "";
        ssize_t n = read(child_.out, buf, sizeof buf);
        if (n <= 0)
            return "";
        buffered_.append(buf, static_cast<size_t>(n));
    }
}

// When SIGTERM cannot be sent, the process is already gone or not ours to signal; the result then
// only depends on whether it still listens.
bool stop_listener(pid_t pid, int max_ms)
{
    if (kill(pid, SIGTERM) != 0)
        return pid_listening_on_port(34543) != pid;
    auto deadline = Clock::now() + std::chrono::milliseconds(max_ms);
    for (;;) {
        // Done once the process no longer exists or the port's listener is no longer this pid.
        if (kill(pid, 0) != 0 || pid_listening_on_port(34543) != pid)
            return true;
        if (ms_left(deadline) == 0)
            return false;
        usleep(10000);
    }
}

// Reads only the IPv4 table; the local address column ends in ":PORT" in uppercase hex, so 34543
// is matched as ":86EF", and state 0A is LISTEN.
pid_t pid_listening_on_port(uint16_t port)
{
    // The socket's inode from this namespace's table, then the process holding it.
    std::ifstream tcp("/proc/net/tcp");
    std::string line, inode;
    // Skips the header line.
    std::getline(tcp, line);
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        auto w = split_words(line);
        if (w.size() > 9 && w[1].size() > 5 && w[1].substr(w[1].size() - 5) == want &&
            w[3] == "0A") {
            inode = w[9];
            break;
        }
    }
    if (inode.empty())
        return -1;
    std::string target = "socket:[" + inode + "]";
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    pid_t found = -1;
    // Non-numeric /proc entries give atoi 0 and are skipped, as are fd directories that cannot be
    // opened; the first process in readdir order holding the socket is returned.
    while (dirent *e = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0)
            continue;
        std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = opendir(fd_dir.c_str());
        if (fds == nullptr)
            continue;
        while (dirent *f = readdir(fds)) {
            char link[256];
            std::string path = fd_dir + "/" + f->d_name;
            // readlink does not terminate the string, so only its n bytes are compared.
            ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, static_cast<size_t>(n)) == target) {
                found = pid;
                break;
            }
        }
        closedir(fds);
        if (found > 0)
            break;
    }
    closedir(proc);
    return found;
}

// Lowercase, high nibble first: bytes 0x0a 0xff give "0aff"; unsigned char keeps bytes of 0x80 and
// above from shifting as negatives.
std::string to_hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

// Accepts both cases because OR-ing 0x20 lowercases letters, so "0AfF" gives 0x0a 0xff; an odd
// final digit is dropped, and the input should hold only hex digits.
std::string from_hex(const std::string &hex)
{
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return bytes;
}

} // namespace vqtest
