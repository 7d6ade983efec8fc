#pragma once
// What a desktop needs before the helper can see and operate it, checked
// one prerequisite at a time, for people setting it up ("doctor").

#include <string>
#include <vector>

namespace tessel::platform {

struct Check {
  enum class Verdict { ok, warning, failure };
  std::string name;  // "X display", "accessibility bus", …
  Verdict verdict = Verdict::ok;
  std::string detail;  // one line: what was found
  std::string remedy;  // one line: what to do; empty when nothing is needed
};

}  // namespace tessel::platform
