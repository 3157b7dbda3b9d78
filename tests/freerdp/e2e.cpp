/*
 * Provides what the end-to-end tests share: one temporary workspace per process with a home
 * directory and a self-signed TLS certificate, a loopback port, agent options built from both, and
 * a launcher for client processes. ClientProcess::start spawns either the headless client or
 * xfreerdp through its runner, in a process group of its own, with all output going to a log file
 * in the workspace. It also opens a pidfd that a test can hand to Agent::watch_client. wait_exit
 * or kill reaps the child, and the destructor kills and reaps it when neither did. LocalApps
 * starts echo applications when enabled.
 */
#include "e2e.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "test_apps.h"

// The process environment, passed to posix_spawnp as is and filtered for the client in
// ClientProcess::start.
extern char **environ;

// The agent runs FreeRDP's server in this process; FreeRDP and WinPR keep process-lifetime
// allocations that LeakSanitizer would report at exit. Only their frames are suppressed.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer reads one pattern per line, so each library gets its own line.
    return "leak:libfreerdp\nleak:libwinpr\n";
}

// OpenSSL, which FreeRDP allocates its TLS objects through, has no frame pointers: unwind
// allocations fully so that those leaks show the FreeRDP frames the suppressions name.
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }

namespace vqe2e {

namespace {

// Runs argv to completion with output discarded; returns its exit status or -1.
int run_quietly(const std::vector<std::string> &argv)
{
    // The pointers point into argv's strings, so argv must outlive the spawn; the const_cast only
    // meets the char *const[] signature.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A child killed by a signal also gives -1, the same as a failed spawn.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nftw callback: failures are ignored and 0 keeps the walk going; with FTW_DEPTH a directory comes
// after its contents, so remove() finds it empty.
int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    remove(path);
    return 0;
}

// On failure ws.error holds the reason; dir stays empty when mkdtemp fails, and the destructor
// then removes nothing.
struct WorkspaceHolder {
    Workspace ws;
    WorkspaceHolder()
    {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset, giving "/tmp/vq-e2e.XXXXXX".
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vq-e2e.XXXXXX";
        // mkdtemp replaces the Xs in place, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            ws.error = "mkdtemp failed: " + std::string(strerror(errno));
            return;
        }
        ws.dir = buf.data();
        ws.home = ws.dir + "/home";
        ws.cert = ws.dir + "/cert.pem";
        ws.key = ws.dir + "/key.pem";
        mkdir(ws.home.c_str(), 0700);
        // FreeRDP 2's server takes an RSA key for TLS.
        int rc = run_quietly({VQ_E2E_OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                              "-subj", "/CN=localhost", "-days", "2", "-keyout", ws.key,
                              "-out", ws.cert});
        // rc is -1 when openssl could not be spawned or died from a signal.
        if (rc != 0)
            ws.error = "openssl could not make a certificate (status " + std::to_string(rc) + ")";
    }
    ~WorkspaceHolder()
    {
        if (!ws.dir.empty())
            nftw(ws.dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
};

} // namespace

const Workspace &workspace()
{
    // A function-local static is built once, on first use, even with several threads, and removed
    // at exit, so every test in the process shares one directory and certificate.
    static WorkspaceHolder holder;
    return holder.ws;
}

uint16_t free_port()
{
    // Binding port 0 lets the kernel pick a free loopback port, which getsockname reads back; 0 is
    // returned when any step fails.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

AgentOptions agent_options(Transport transport)
{
    AgentOptions o;
    // port is 0 when free_port failed.
    o.port = free_port();
    o.cert_file = workspace().cert;
    o.key_file = workspace().key;
    o.transport = transport;
    return o;
}

const char *client_kind_name(ClientKind kind)
{
    return kind == ClientKind::Headless ? "headless" : "xfreerdp";
}

bool xfreerdp_usable(std::string *why)
{
    static std::once_flag once;
    static std::string reason;
    // Checked once per process; an empty reason means usable. The unshare probe runs "true" in a
    // private mount namespace, which the runner needs to overlay the add-in directory.
    std::call_once(once, [] {
        if (!*VQ_E2E_XFREERDP || access(VQ_E2E_XFREERDP, X_OK) != 0)
            reason = "xfreerdp is not installed";
        else if (!*VQ_E2E_XVFB_RUN || access(VQ_E2E_XVFB_RUN, X_OK) != 0)
            reason = "xvfb-run is not installed";
        else if (run_quietly({"unshare", "--mount", "--propagation", "private", "true"}) != 0)
            reason = "no private mount namespace here (the add-in directory cannot be overlaid)";
    });
    if (why)
        *why = reason;
    return reason.empty();
}

ClientProcess::~ClientProcess()
{
    // Only a started child that was never reaped is killed, and it is always reaped so no zombie
    // is left.
    if (pid_ > 0 && status_ < 0) {
        kill_group();
        int st;
        waitpid(pid_, &st, 0);
    }
    if (pidfd_ >= 0)
        close(pidfd_);
}

// A negative pid signals the whole group whose id is pid_, which start creates with setpgroup 0.
void ClientProcess::kill_group()
{
    // Its own process group: xvfb-run's X server and xfreerdp go with it.
    if (pid_ > 0)
        ::kill(-pid_, SIGKILL);
}

Result ClientProcess::start(const ClientOptions &o)
{
    if (pid_ > 0)
        return Result::failure("client already started");
    const Workspace &ws = workspace();
    if (!ws.error.empty())
        return Result::failure(ws.error);

    // With the static transport, add-in name "x" and addin_args {"a","b"}, this gives "/vc:x,a,b".
    std::string addin = (o.transport == Transport::Static ? "/vc:" : "/dvc:") + o.addin.name;
    for (const std::string &a : o.addin_args)
        addin += "," + a;
    std::vector<std::string> rdp_args = {"/v:127.0.0.1:" + std::to_string(o.port), "/sec:tls",
                                         "/cert:ignore", "/log-level:WARN", addin};
    if (o.kind == ClientKind::Headless) {
        // "--" ends the runner's own options; the RDP arguments appended below follow it.
        argv_ = {VQ_E2E_CLIENT, "--addin-dir", o.addin.dir, "--max-ms", std::to_string(o.max_ms),
                 "--"};
    } else {
        std::string why;
        if (!xfreerdp_usable(&why))
            return Result::failure(why);
        argv_ = {VQ_E2E_XFREERDP_RUNNER, "--addin-dir", o.addin.dir, "--system-dir",
                 VQ_E2E_SYSTEM_ADDIN_DIR};
        if (*VQ_E2E_PRELOAD) {
            argv_.push_back("--preload");
            argv_.push_back(VQ_E2E_PRELOAD);
        }
        argv_.push_back("--");
    }
    argv_.insert(argv_.end(), rdp_args.begin(), rdp_args.end());

    // Log names are unique per process and per call, such as client-4242-1.log.
    static int serial = 0;
    log_ = ws.dir + "/client-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".log";

    // xfreerdp is not ours: its leaks are not reported, but errors in the add-in still stop
    // it; ThreadSanitizer judges instrumented code only (it cannot see xfreerdp's
    // hand-offs). Appended to whatever options the run already has: later keys win.
    const bool preloaded = o.kind == ClientKind::Xfreerdp && *VQ_E2E_PRELOAD;
    std::string asan_options = "ASAN_OPTIONS=";
    std::string tsan_options = "TSAN_OPTIONS=";
    std::vector<std::string> env_store;
    for (char **e = environ; *e; e++) {
        // These three are dropped: HOME is replaced by the workspace home, VQPROBE_EVENTS is set
        // only when an events file is given, and DISPLAY is never passed on.
        if (!strncmp(*e, "HOME=", 5) || !strncmp(*e, "VQPROBE_EVENTS=", 15) ||
            !strncmp(*e, "DISPLAY=", 8))
            continue;
        // Inherited sanitizer options become a prefix ending in ':', so the keys appended below
        // come last and override them.
        if (preloaded && !strncmp(*e, "ASAN_OPTIONS=", 13))
            asan_options = std::string(*e) + ":";
        else if (preloaded && !strncmp(*e, "TSAN_OPTIONS=", 13))
            tsan_options = std::string(*e) + ":";
        else
            env_store.push_back(*e);
    }
    env_store.push_back("HOME=" + ws.home);
    if (!o.events_file.empty())
        env_store.push_back("VQPROBE_EVENTS=" + o.events_file);
    if (preloaded) {
        env_store.push_back(asan_options + "detect_leaks=0");
        env_store.push_back(tsan_options + "ignore_noninstrumented_modules=1");
    }
    std::vector<char *> envp;
    // The pointers point into env_store and argv_, which must stay unchanged until posix_spawn
    // returns.
    for (std::string &e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (std::string &a : argv_)
        args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // stdout goes to a truncated log, then stderr is duplicated onto it, so both streams share one
    // file in write order.
    posix_spawn_file_actions_addopen(&fa, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, args[0], &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        pid_ = -1;
        return Result::failure(std::string("cannot start ") + args[0] + ": " + strerror(rc));
    }
    // Becomes readable when the child exits. If this fails, pid_ stays set, so the destructor
    // still kills and reaps the child.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0)
        return Result::failure(std::string("pidfd_open: ") + strerror(errno));
    return Result::success();
}

void ClientProcess::kill()
{
    // Does nothing before start or after the child was reaped; status 128 plus the signal number
    // means SIGKILL gives 137.
    if (pid_ <= 0 || status_ >= 0)
        return;
    kill_group();
    int st = 0;
    if (waitpid(pid_, &st, 0) == pid_)
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

Result ClientProcess::wait_exit(milliseconds timeout)
{
    if (pid_ <= 0)
        return Result::failure("client not started");
    if (status_ >= 0)
        return Result::success();
    pollfd p{pidfd_, POLLIN, 0};
    int n;
    do {
        // An interrupted poll is retried with the full timeout again.
        n = poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    bool timed_out = n == 0;
    // On timeout the group is killed first, so the blocking waitpid below returns.
    if (timed_out)
        kill_group();
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_)
        return Result::failure("waitpid failed");
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (timed_out)
        return Result::failure("client still running after " + std::to_string(timeout.count()) +
                               " ms: killed");
    return Result::success();
}

std::string ClientProcess::output() const
{
    std::ifstream in(log_);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keep failure messages readable: the end is what matters.
    if (text.size() > 6000)
        text = "...\n" + text.substr(text.size() - 6000);
    std::string cmd;
    for (const std::string &a : argv_)
        cmd += a + " ";
    // The command line comes first, so a failure message shows how the client was started.
    return "client: " + cmd + "\n" + text;
}

LocalApps::LocalApps(bool enabled) : enabled_(enabled) {}

LocalApps::~LocalApps() = default;

Result LocalApps::echo(uint32_t app)
{
    // When disabled, succeeds without starting anything.
    if (!enabled_)
        return Result::success();
    if (!vqtest::make_app_dirs())
        return Result::failure("cannot make the application directories");
    auto a = std::make_unique<vqtest::LocalApp>(vqtest::AppAddress::app_path(app),
                                                vqtest::Script{vqtest::Step::echo()});
    if (!a->ok())
        return Result::failure("echo application " + std::to_string(app) + ": " +
                               strerror(a->error()));
    // The application is owned by apps_ until LocalApps is destroyed.
    apps_.push_back(std::move(a));
    return Result::success();
}

std::vector<std::string> read_lines(const std::string &path)
{
    // A missing file yields an empty vector; getline drops each newline.
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace vqe2e
