// End-to-end test support around the agent: the FreeRDP clients as child processes (the
// headless vq-client, or xfreerdp under xvfb-run), a private workspace with the TLS
// certificate, and real local applications for add-ins that connect them.
//
//   vqe2e::Agent agent(vqe2e::agent_options(vqe2e::Transport::Static));
//   ASSERT_TRUE(agent.start());
//   vqe2e::ClientProcess client;
//   ASSERT_TRUE(client.start({.addin = {"vqrdpbr", dir}, .port = agent.options().port}));
//   ASSERT_TRUE(agent.wait_session_ready(1, vqe2e::kSessionTimeout));
//   ... vqe2e::run_echo(agent, {}) ...
//   agent.disconnect();
//   ASSERT_TRUE(client.wait_exit(vqe2e::kExitTimeout)) << client.output();
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "agent.h"
#include "scenario.h"

namespace vqtest {
class LocalApp;
}

namespace vqe2e {

constexpr milliseconds kSessionTimeout{20000}; // client start to channels open
constexpr milliseconds kExitTimeout{15000};    // session end to client exit

// A channel add-in: FreeRDP loads /vc:NAME and /dvc:NAME from DIR/libNAME-client.so.
struct Addin {
    std::string name;
    std::string dir;
};

// The test process's private directory (removed at exit): HOME for the clients, which
// write under $HOME/.config/freerdp, and a self-signed certificate with its RSA key.
struct Workspace {
    std::string dir;
    std::string home;
    std::string cert;
    std::string key;
    std::string error; // empty when the workspace is usable
};
const Workspace &workspace();

// A free TCP port on 127.0.0.1 (the agent listens there).
uint16_t free_port();

// Options for an agent on a free port with the workspace's certificate.
AgentOptions agent_options(Transport transport);

enum class ClientKind { Headless, Xfreerdp };
const char *client_kind_name(ClientKind kind);

// Whether xfreerdp can run here: xfreerdp and xvfb-run installed, and a private mount
// namespace to show the add-in where FreeRDP looks. Sets why when not.
bool xfreerdp_usable(std::string *why);

struct ClientOptions {
    ClientKind kind = ClientKind::Headless;
    Transport transport = Transport::Static; // /vc: or /dvc:
    Addin addin;
    uint16_t port = 0;
    // After the add-in name: /vc:NAME,arg1,arg2 (e.g. "usbhub=1-2").
    std::vector<std::string> addin_args;
    // For the probe add-in: the file it appends its lifecycle events to.
    std::string events_file;
    // The headless client gives up after this long (xfreerdp is killed by wait_exit).
    int max_ms = 30000;
};

// A client as a child process in a process group of its own, its output in a file.
class ClientProcess {
  public:
    ClientProcess() = default;
    ~ClientProcess(); // kills the group if still running
    ClientProcess(const ClientProcess &) = delete;
    ClientProcess &operator=(const ClientProcess &) = delete;

    Result start(const ClientOptions &options);
    // Waits for the client to exit by itself; after timeout kills its process group and
    // fails.
    Result wait_exit(milliseconds timeout);
    // Kills the client's process group (a crash, as the agent sees it) and reaps it.
    void kill();
    bool exited() const { return status_ >= 0; }
    int pidfd() const { return pidfd_; } // readable once the client has exited (Agent::watch_client)
    int exit_code() const { return status_; } // exit status, 128 + signal when killed
    std::string output() const;               // its standard output and error
    const std::vector<std::string> &argv() const { return argv_; }

  private:
    void kill_group();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    int status_ = -1;
    std::string log_;
    std::vector<std::string> argv_;
};

// Real local applications for add-ins that connect them (tests/support test_apps): an echo
// application on "/tmp/vqnl/<id>" per call. Disabled for add-ins that answer by themselves
// (the probe), where echo() does nothing.
class LocalApps {
  public:
    explicit LocalApps(bool enabled);
    ~LocalApps();
    Result echo(uint32_t app);
    vqtest::LocalApp *app(size_t i) const { return i < apps_.size() ? apps_[i].get() : nullptr; }

  private:
    bool enabled_;
    std::vector<std::unique_ptr<vqtest::LocalApp>> apps_;
};

// Reads a text file into lines (the probe's events); empty when absent.
std::vector<std::string> read_lines(const std::string &path);

} // namespace vqe2e
