/*
 * Table-driven test of FocusRecords, which keeps, for each application, what is known about its
 * focused element. It learns from focus events, from other events and from answers seeded after a
 * mark. Each case applies its steps to a fresh record set with listening switched on, then reads
 * known(app). A result of nullopt means unknown, "" means known to have nothing focused, and a
 * path names the focused element. A seeded answer is kept only if no event for that application
 * arrived after its mark.
 */
#include "platform/atspi/atspi_focus.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace tessel::atspi {
namespace {

// What is known of ":1.5"'s focus after a sequence of happenings; a seed's
// mark is taken at the step named `mark` and used at `seed`.
TEST(FocusRecords, WhatTheEventsAndAnswersLeaveKnown) {
  using Step = std::function<void(FocusRecords&, std::uint64_t&)>;
  // Every step acts on this one name; other(":1.8") is the only step that touches a different
  // application.
  const std::string app = ":1.5";
  auto gained = [&](std::string path) {
    return Step([=](FocusRecords& f, std::uint64_t&) { f.focusEvent(app, path, true); });
  };
  auto lost = [&](std::string path) {
    return Step([=](FocusRecords& f, std::uint64_t&) { f.focusEvent(app, path, false); });
  };
  auto other = [&](std::string bus) { return Step([=](FocusRecords& f, std::uint64_t&) { f.otherEvent(bus); }); };
  // mark and seed share m through the step's second argument, so a seed uses the mark taken
  // earlier in the same case.
  Step mark = [&](FocusRecords& f, std::uint64_t& m) { m = f.mark(app); };
  auto seed = [&](std::string path) { return Step([=](FocusRecords& f, std::uint64_t& m) { f.seed(app, m, path); }); };
  Step forget = [&](FocusRecords& f, std::uint64_t&) { f.forget(app); };
  Step deaf = [](FocusRecords& f, std::uint64_t&) { f.listening(false); };
  Step hear = [](FocusRecords& f, std::uint64_t&) { f.listening(true); };

  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<std::string> known;
  };
  // After any event for the application, a known "nothing focused" turns back to unknown, while a
  // known element path survives. Forgetting, or a stretch of deafness between two listening calls,
  // also leaves the application unknown.
  const Case cases[] = {
      {"nothing heard yet", {}, std::nullopt},
      {"a gain names the element", {gained("/a/7")}, "/a/7"},
      {"the later gain wins", {gained("/a/7"), gained("/a/9")}, "/a/9"},
      {"the focused one lost: nothing is focused", {gained("/a/7"), lost("/a/7")}, ""},
      {"another's loss changes nothing", {gained("/a/9"), lost("/a/7")}, "/a/9"},
      {"a loss alone says nothing of the rest", {lost("/a/7")}, std::nullopt},
      {"the application's answer is kept", {mark, seed("/a/3")}, "/a/3"},
      {"its answer of nothing too", {mark, seed("")}, ""},
      {"an answer older than an event is not kept", {mark, gained("/a/9"), seed("/a/3")}, "/a/9"},
      {"nor one older than any other event", {mark, other(":1.5"), seed("/a/3")}, std::nullopt},
      {"another application's events do not matter", {mark, other(":1.8"), seed("/a/3")}, "/a/3"},
      {"nothing focused is doubted after any event", {gained("/a/7"), lost("/a/7"), other(":1.5")}, std::nullopt},
      {"a focused element is not (its state is asked)", {gained("/a/7"), other(":1.5")}, "/a/7"},
      {"a contradicted record is dropped", {gained("/a/7"), forget}, std::nullopt},
      {"events missed while deaf drop everything", {gained("/a/7"), deaf, hear}, std::nullopt},
      {"nothing is recorded while deaf", {deaf, gained("/a/7")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Listening is switched on first because, as the last case shows, events heard while deaf are
    // not recorded.
    FocusRecords f;
    f.listening(true);
    std::uint64_t m = 0;
    for (const auto& step : c.steps) step(f, m);
    EXPECT_EQ(f.known(app), c.known) << c.what;
  }
}

}  // namespace
}  // namespace tessel::atspi
