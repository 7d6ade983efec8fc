#pragma once
// Notifications over AT-SPI: the watcher thread's loop subscribes to the
// AT-SPI event signals of the accessibility bus and delivers each, named as
// the notification it stands for, to the observers of the application that
// sent it.

#include <memory>
#include <string>

#include "platform/accessibility.h"

namespace tessel::atspi {

class AtspiBus;
class FocusRecords;

// An observer of the application on `bus` (its bus name).
std::shared_ptr<platform::AxObserver> newAtspiObserver(std::string bus,
                                                       platform::Accessibility::ObserverCallback callback);
// The loop of the calling thread, on the accessibility bus; focus events
// feed `focus`.
std::unique_ptr<platform::AxEventLoop> newAtspiEventLoop(AtspiBus& bus, FocusRecords& focus);

}  // namespace tessel::atspi
