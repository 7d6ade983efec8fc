// Start times from the kernel's process table: field 22 of /proc/{pid}/stat
// is the start in clock ticks after boot, and /proc/stat's btime the boot.

#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "platform/linux/linux_workspace.h"

namespace tessel::linuxdesk {
namespace {

std::optional<double> bootTime() {
  std::ifstream stat("/proc/stat");
  std::string key;
  while (stat >> key) {
    if (key == "btime") {
      double value;
      if (stat >> value) return value;
      return std::nullopt;
    }
    stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> ProcStartTimes::startTime(Pid pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The command name (field 2) may hold spaces and parentheses: fields
  // after it are counted from the last ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  long ticks = sysconf(_SC_CLK_TCK);
  auto boot = bootTime();
  if (ticks <= 0 || !boot) return std::nullopt;
  return *boot + std::stod(field) / static_cast<double>(ticks);
}

}  // namespace tessel::linuxdesk
