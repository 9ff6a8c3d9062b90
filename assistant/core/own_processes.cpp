#include "own_processes.h"

#include <map>

#include "settings.h"

namespace zq {

namespace {

char folded(char c) {
  if (!onWindows) return c;
  if (c == '/') return '\\';
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool separator(char c) { return c == '/' || (onWindows && c == '\\'); }

}  // namespace

bool pathInside(std::string_view path, std::string_view folder) {
  while (!folder.empty() && separator(folder.back())) folder.remove_suffix(1);
  if (folder.empty() || path.size() <= folder.size() + 1) return false;
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (folded(path[i]) != folded(folder[i])) return false;
  }
  return separator(path[folder.size()]);
}

std::vector<std::uint32_t> ownProcesses(const std::vector<ProcessEntry>& running,
                                        const std::vector<StartedProcess>& launched,
                                        std::string_view folder) {
  // Start time of every process known to be ours, gone ones included: a
  // program that starts its real copy and ends (RustDesk's portable packer)
  // still vouches for that copy.
  std::map<std::uint32_t, std::uint64_t> ours;
  for (const StartedProcess& p : launched) ours[p.pid] = p.started;
  std::map<std::uint32_t, std::uint64_t> alive;
  for (const ProcessEntry& p : running) alive[p.pid] = p.started;

  std::vector<bool> taken(running.size(), false);
  auto isChildOfOurs = [&](const ProcessEntry& p) {
    auto parent = ours.find(p.parent);
    if (parent == ours.end() || p.started < parent->second) return false;
    // The parent's id may now name a stranger; a child started after that
    // stranger is the stranger's.
    auto now = alive.find(p.parent);
    return now == alive.end() || now->second == parent->second || p.started < now->second;
  };
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < running.size(); ++i) {
      const ProcessEntry& p = running[i];
      if (taken[i]) continue;
      auto launchedOne = ours.find(p.pid);
      bool mine = (launchedOne != ours.end() && launchedOne->second == p.started) ||
                  (!p.image.empty() && pathInside(p.image, folder)) || isChildOfOurs(p);
      if (!mine) continue;
      taken[i] = true;
      ours[p.pid] = p.started;
      grew = true;
    }
  }
  std::vector<std::uint32_t> pids;
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (taken[i]) pids.push_back(running[i].pid);
  }
  return pids;
}

}  // namespace zq
