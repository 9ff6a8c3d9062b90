// Starts tools/simulator for the platform tests: one per test program, ended
// with it (and by itself should the program die first).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "settings.h"
#include "simulator.h"

extern char** environ;

namespace zq::testing {

namespace {

// The constructor blocks until the child has written its ports or is given up on; the failures it
// tests for end up in ports_.error. pid_ is above zero only while there is a child left to end and
// reap.
class SimulatorProcess {
 public:
  SimulatorProcess(int port, const std::string& certSet) {
    if (caBundle.empty()) {
      ports_.error = "this build trusts no test CA (ZQ_CA_BUNDLE is empty)";
      return;
    }
    std::filesystem::path certDir =
        std::filesystem::path(std::string(caBundle)).parent_path() / certSet;
    // Port and certificate set are both in the name because two simulators of one process may both
    // ask for port 0: process 77 gets "zq-simulator-77-0" and "zq-simulator-77-0rogue".
    std::filesystem::path ready =
        std::filesystem::temp_directory_path() /
        ("zq-simulator-" + std::to_string(getpid()) + "-" + std::to_string(port) + certSet);
    std::filesystem::remove(ready);
    // Another test run may hold the built-in port for a while: wait for it.
    std::vector<std::string> args = {"python3",      ZQ_SOURCE_DIR "/tools/simulator/simulator.py",
                                     "--port",       std::to_string(port),
                                     "--bind-wait",  "120",
                                     "--cert-dir",   certDir.string(),
                                     "--ready-file", ready.string()};
    // These pointers lead into the strings of args, so args must stay unchanged until the spawn;
    // the null pointer marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      ports_.error = "python3 could not be started";
      return;
    }
    // Longer than the 120 seconds of --bind-wait, so a wait for a busy port can run out before
    // this one does.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(ready);
      if (in >> ports_.https >> ports_.http) break;
      int status = 0;
      // With WNOHANG the call returns 0 while the child runs. Once it is reaped here, pid_ must be
      // cleared, or the destructor would signal a process number that may belong to someone else.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        ports_.error = "the simulator ended at start (see its message above)";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::filesystem::remove(ready);
    if (ports_.https == 0) ports_.error = "the simulator did not start in time";
  }

  ~SimulatorProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  const SimulatorPorts& ports() const { return ports_; }

 private:
  pid_t pid_ = 0;
  SimulatorPorts ports_;
};

int supportBasePort() {
  std::string base(supportBase);
  std::size_t colon = base.rfind(':');
  if (base.rfind("https://localhost:", 0) != 0 || colon == std::string::npos) return -1;
  return std::stoi(base.substr(colon + 1));
}

}  // namespace

SimulatorPorts simulatorPorts() {
  static SimulatorProcess process(0, "");
  return process.ports();
}

SimulatorPorts rogueSimulatorPorts() {
  static SimulatorProcess process(0, "rogue");
  return process.ports();
}

SimulatorPorts supportBaseSimulatorPorts() {
  int port = supportBasePort();
  // Tested before the static below is reached, so no process is started for an address that is not
  // local.
  if (port <= 0) return {0, 0, "the built-in support address is not on localhost"};
  static SimulatorProcess process(port, "");
  return process.ports();
}

}  // namespace zq::testing
