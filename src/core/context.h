#pragma once
// The helper's long-lived state on one desktop: the objects every method
// handler shares (the ref table, the watcher, the baselines, the work
// queue, observation sessions, ...). One Context per platform; a front (the
// host protocol's dispatcher, later others) owns one and hands it to the
// handlers of the method table. The members are declared in the order they
// depend on each other: each is built after, and destroyed before, what it
// refers to.

#include "core/apps.h"
#include "core/ax_snapshots.h"
#include "core/ax_watcher.h"
#include "core/cancellation.h"
#include "core/capture.h"
#include "core/main_loop.h"
#include "core/observation.h"
#include "core/overlay.h"
#include "core/ref_table.h"
#include "core/serial_queue.h"
#include "core/status_probe.h"
#include "platform/platform.h"

namespace tessel {

// The one failure of every method that needs the display while the window
// server's connection to it is lost: retryable, as the helper reconnects on
// its own once a server answers there again.
HelperError displayConnectionLost(const std::string& display);

class Context {
 public:
  // The main loop must run on the main thread for as long as the context
  // lives (the overlay draws there, workspace questions hop there).
  Context(platform::Platform& platform, MainLoop& mainLoop);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The first check of every method that reads or drives applications:
  // accessibilityNotTrusted while the permission is not granted.
  void requireAccessibility();
  // Made before every method that needs the display (the method table's
  // rows say which), and after reads whose value could be the lost
  // connection's placeholder: displayConnectionLost while the window
  // server's connection to the display is lost.
  void requireDisplay();

  platform::Platform& platform;
  MainLoop& mainLoop;
  RefTable refTable;
  Cancellation cancellation;
  AxWatcher watcher;
  AxSnapshots snapshots;
  Apps apps;
  Overlay overlay;
  Capture capture;
  // Every queued method and every observation sample runs here, in order.
  SerialQueue workQueue;
  Observation observation;
  StatusProbe statusProbe;
};

}  // namespace tessel
