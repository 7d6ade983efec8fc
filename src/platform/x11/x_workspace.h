#pragma once
// The workspace on X11: a regular application is a process with a managed
// window (EWMH client list); a process known to the accessibility bus
// without such a window is an accessory one (listed for targeting, not in
// "listApps"). Its identifier is the GTK application id, else
// the WM_CLASS class; its name the WM_CLASS class. Frontmost is the owner
// of _NET_ACTIVE_WINDOW. The helper's own process is never listed.

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/workspace.h"
#include "platform/x11/x_display.h"

namespace tessel::x11 {

class XWorkspace final : public platform::Workspace {
 public:
  explicit XWorkspace(XDisplay& x) : x_(x), alive_(std::make_shared<Alive>()) {}
  ~XWorkspace() override;
  // The processes registered on the accessibility bus.
  void setAccessibleProcesses(std::function<std::vector<Pid>()> processes) { accessible_ = std::move(processes); }

  std::vector<platform::RunningApplication> runningApplications() override;
  std::optional<platform::RunningApplication> frontmostApplication() override;
  std::optional<platform::RunningApplication> runningApplication(Pid pid) override;
  void activate(Pid pid) override;
  std::optional<std::string> applicationPath(const std::string& bundleIdentifier) override;
  bool fileExists(const std::string& path) override;
  std::string homeDirectory() override;
  // A desktop entry that is started over D-Bus (DBusActivatable) starts no
  // process of the helper's: the process is found once it owns the entry's
  // bus name (or shows a window of the entry), and reported then.
  void openApplication(const std::string& path, LaunchCompletion completion) override;

 private:
  // Whether the workspace still exists, for a launch that is still looking
  // for its process on a thread of its own; `lock` is held while it uses
  // the display.
  struct Alive {
    std::mutex lock;
    bool alive = true;
  };
  // The processes with a managed window now.
  std::set<Pid> windowOwners();
  // A process other than those given with a managed window that belongs
  // to the desktop entry with that id.
  std::optional<Pid> newWindowOwner(const std::string& entryId, const std::set<Pid>& before);

  XDisplay& x_;
  std::function<std::vector<Pid>()> accessible_;
  std::shared_ptr<Alive> alive_;
};

}  // namespace tessel::x11
