// Which running processes are the RustDesk that this run started: what it
// launched, what runs from its working folder, and what those started. The
// platforms list processes and end them; the choice is made here, once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zq {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  // When it started, in the platform's own unit: with the pid it names one
  // process, since ids are used again.
  std::uint64_t started = 0;
  std::string image;  // full path of its program, empty when unknown
};

struct StartedProcess {
  std::uint32_t pid = 0;
  std::uint64_t started = 0;
};

// The pids among `running` that belong to this run.
std::vector<std::uint32_t> ownProcesses(const std::vector<ProcessEntry>& running,
                                        const std::vector<StartedProcess>& launched,
                                        std::string_view folder);

// True when path names a file inside folder (at any depth); ASCII case is
// ignored on Windows.
bool pathInside(std::string_view path, std::string_view folder);

}  // namespace zq
