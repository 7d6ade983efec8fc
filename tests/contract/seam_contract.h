#pragma once
// What every desktop behind the seam must do alike. The tests in
// seam_contract.cpp (accessibility) and seam_contract_services.cpp (input,
// images, workspace, displays, clipboard) run against a world: a platform
// with one application on it that shows the same window everywhere, and a
// way to see what the application itself recorded. The scripted desktop builds that world from
// a scene; the Linux desktop from the GTK fixture application on a virtual
// X desktop. A behaviour that holds on one and not the other is a fault of
// that backend, found here before a caller meets it.
//
// The application's window, titled "Fixture App", holds (in this order):
//   a static text showing what happened last ("ready" at start);
//   the buttons "Press me" (pressing it shows "pressed N"), "Reset" and
//   "Open dialog";
//   a text field named "Message";
//   a check box "Remember me".

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tessel::contract {

class SeamWorld {
 public:
  virtual ~SeamWorld() = default;
  virtual platform::Platform& platform() = 0;
  // The fixture application's process.
  virtual Pid app() = 0;

  // What the application last showed in its status text, as it knows it.
  virtual std::string status() = 0;
  // The text of the "Message" field, as the application knows it.
  virtual std::string messageText() = 0;

  // The application opens its dialog (a second window titled "Details"
  // with a "Close" button) and later closes it, destroying its elements.
  // Done the application's own way, not through the seam under test.
  virtual void openDialog() = 0;
  virtual void closeDialog() = 0;

  // A rectangle (global points) that shows one solid colour (0xRRGGBB) on
  // screen, inside a window of its own.
  struct Patch {
    platform::PointRect rect;
    std::uint32_t rgb = 0;
  };
  virtual Patch colourPatch() = 0;

  // The clipboard's text as another program reads it.
  virtual std::optional<std::string> clipboardElsewhere() = 0;

  // Another program's window (the colour patch's) takes the front and the
  // keyboard focus, by that program's own means, not through the seam.
  virtual void raiseAnotherWindow() = 0;
};

struct WorldFactory {
  std::string name;
  std::function<std::unique_ptr<SeamWorld>()> make;
};

inline std::ostream& operator<<(std::ostream& out, const WorldFactory& f) { return out << f.name; }

// The parameterised suite; a desktop instantiates it with its factory.
class SeamContract : public ::testing::TestWithParam<WorldFactory> {
 protected:
  void SetUp() override;
  void TearDown() override { world_.reset(); }

  SeamWorld& world() { return *world_; }
  platform::Accessibility& ax() { return world_->platform().accessibility(); }

 private:
  std::unique_ptr<SeamWorld> world_;
};

// Polls until the condition holds or the deadline passes. Effects on a real
// desktop reach the application a moment after the call returns.
bool eventually(const std::function<bool()>& condition, int seconds = 10);

}  // namespace tessel::contract
