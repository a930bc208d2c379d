#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Helpers of the tests that start real processes: zombies left behind, processes gone.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/base/scratch_testing.hpp"

namespace quorvantis::environment::testing {

// Calls `seen(pid, state, parent, group)` for every process in /proc.
template <class Seen>
void each_process(Seen seen) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent, group;
    rest >> state >> parent >> group;
    seen(std::atoi(entry->d_name), state, parent, group);
  }
}

// Children of this process that are zombies (exited, never reaped).
inline std::vector<int> zombie_children() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  each_process([&](int pid, const std::string& state, const std::string& parent, const std::string&) {
    if (state == "Z" && parent == self) out.push_back(pid);
  });
  return out;
}

// Gone, or a zombie of someone else (a reparented job waiting for its reaper).
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 40; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    if (line.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether some member of the process group still runs (zombies waiting for a reaper that may never
// come, such as a container's first process, do not count).
inline bool group_alive(pid_t group) {
  bool alive = false;
  const std::string wanted = std::to_string(group);
  each_process([&](int, const std::string& state, const std::string&, const std::string& g) {
    alive = alive || (state != "Z" && g == wanted);
  });
  return alive;
}

using base::testing::ScopedEnv;

}  // namespace quorvantis::environment::testing
