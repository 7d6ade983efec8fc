#pragma once
// The GTK fixture application's side of a seam contract world on a real
// desktop: what it last said on its output, and its dialog opened and
// closed by signal. Each desktop's world adds its platform and patch.

#include <signal.h>

#include <sstream>
#include <string>

#include "seam_contract.h"

namespace tessel::contract {

class FixtureWorld : public SeamWorld {
 public:
  std::string status() override { return lastStatus(""); }
  std::string messageText() override { return lastStatus("entry: "); }
  void openDialog() override { kill(app(), SIGUSR1); }
  void closeDialog() override { kill(app(), SIGUSR2); }

 protected:
  // Everything the application printed so far.
  virtual std::string outputText() = 0;

 private:
  // The text of the last "status: {prefix}..." line the application printed.
  std::string lastStatus(const std::string& prefix) {
    std::istringstream lines(outputText());
    std::string line, last;
    const std::string head = "status: " + prefix;
    while (std::getline(lines, line))
      if (line.rfind(head, 0) == 0) last = line.substr(head.size());
    return last;
  }
};

}  // namespace tessel::contract
