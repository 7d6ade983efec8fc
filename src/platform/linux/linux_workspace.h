#pragma once
// The workspace of a Linux desktop, whatever window system shows it: a
// regular application is a process with a window the window system
// manages; a process known to the accessibility bus without such a window
// is an accessory one (listed for targeting, not in "listApps"). An
// application is named by its desktop entry, found from what its window
// says (an application id, a window class) or its executable. Launching
// goes through desktop entries or an executable path, never a shell. The
// helper's own process is never listed.
//
// The window system answers the questions in `WindowList`; this class adds
// the desktop entries, the accessibility bus and launching.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process_info.h"
#include "platform/workspace.h"

namespace tessel::linuxdesk {

// What a managed window says about the application that shows it.
struct ManagedWindow {
  Pid pid = 0;
  // An application id the toolkit declares (GTK's application id on X11,
  // a Wayland app_id); empty when none.
  std::string appId;
  // X11's WM_CLASS (instance and class); empty elsewhere.
  std::string resName, resClass;
};

// The window system's part. Calls come from any thread.
class WindowList {
 public:
  virtual ~WindowList() = default;
  // The managed windows (only those of `only` when given, the others need
  // not be described); nullopt when the window system cannot be reached.
  virtual std::optional<std::vector<ManagedWindow>> managedWindows(std::optional<Pid> only) = 0;
  // The owner of the active window; nullopt when none is active.
  virtual std::optional<Pid> activeWindowOwner() = 0;
  // Brings one of the process's windows to the front; false when it has
  // none or the window system refused.
  virtual bool activateWindowOf(Pid pid) = 0;
};

class LinuxWorkspace final : public platform::Workspace {
 public:
  explicit LinuxWorkspace(WindowList& windows) : windows_(windows), alive_(std::make_shared<Alive>()) {}
  ~LinuxWorkspace() override;
  // The processes registered on the accessibility bus.
  void setAccessibleProcesses(std::function<std::vector<Pid>()> processes) { accessible_ = std::move(processes); }

  // Reads the desktop entries that name applications now, off the request
  // path (a process's first listing would otherwise read them all).
  void prepare();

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
  // for its process on a thread of its own; `lock` is held while it asks
  // the window system.
  struct Alive {
    std::mutex lock;
    bool alive = true;
  };
  // The regular applications with a managed window, one per process.
  std::optional<std::vector<platform::RunningApplication>> windowOwners(std::optional<Pid> only = std::nullopt);
  std::set<Pid> ownerPids();
  // A process other than those given with a managed window that belongs
  // to the desktop entry with that id.
  std::optional<Pid> newWindowOwner(const std::string& entryId, const std::set<Pid>& before);

  WindowList& windows_;
  std::function<std::vector<Pid>()> accessible_;
  std::shared_ptr<Alive> alive_;
};

// Start times from the kernel's process table.
class ProcStartTimes final : public platform::ProcessInfo {
 public:
  std::optional<double> startTime(Pid pid) override;
};

}  // namespace tessel::linuxdesk
