#include "platform/atspi/atspi_toolkit.h"

#include <gtest/gtest.h>

namespace tessel::atspi {
namespace {

TEST(AtspiToolkit, EachToolkitIsAskedTheWayItAnswers) {
  struct Case {
    std::optional<std::string> toolkit;
    int gtkMajor;
    bool oneByOne, directSocket, hiddenHaveNoPlace, windowRelative, utf16, actionsOneByOne, keysOnly = false;
    // GTK 4 says only of its windows that they show; Qt and GTK 4 place
    // what does not show with no size.
    bool saysWhatShows = true, emptyPlaceHides = false;
  };
  const Case cases[] = {
      {"gtk", 3, false, true, true, false, false, false},                      // GTK 3 names itself in lower case
      {"GTK", 4, false, true, false, true, false, false, false, false, true},  // GTK 4 in upper case
      {"gtk", 0, false, true, false, false, false, false},                     // a GTK whose version did not answer
      {"Qt", 0, true, false, false, false, true, false, false, true, true},
      {"Chromium", 0, false, true, false, false, false, false},
      // Firefox: GetActions may abort it; its text takes keys only
      {"Gecko", 0, false, true, false, false, false, true, true},
      {"", 0, false, true, false, false, false, false},           // a toolkit without a name
      {std::nullopt, 0, true, false, false, false, false, true},  // not said yet: asked the way every toolkit survives
      {"Qt", 4, true, false, false, false, true, false, false, true, true},  // a version only counts for GTK
  };
  for (const auto& c : cases) {
    auto t = ToolkitTraits::of(c.toolkit, c.gtkMajor);
    std::string what = c.toolkit.value_or("(unsaid)") + " " + std::to_string(c.gtkMajor);
    EXPECT_EQ(t.propertiesOneByOne, c.oneByOne) << what;
    EXPECT_EQ(t.offersDirectSocket, c.directSocket) << what;
    EXPECT_EQ(t.hiddenHaveNoPlace, c.hiddenHaveNoPlace) << what;
    EXPECT_EQ(t.windowRelativeExtents, c.windowRelative) << what;
    EXPECT_EQ(t.textLengthInUtf16, c.utf16) << what;
    EXPECT_EQ(t.actionsOneByOne, c.actionsOneByOne) << what;
    EXPECT_EQ(t.editsTextWithKeysOnly, c.keysOnly) << what;
    EXPECT_EQ(t.saysWhatShows, c.saysWhatShows) << what;
    EXPECT_EQ(t.emptyPlaceHides, c.emptyPlaceHides) << what;
    // GTK 3 alone judges a scrolled viewport hidden, as it places hidden
    // things nowhere.
    EXPECT_EQ(t.viewportJudgesItself, c.hiddenHaveNoPlace) << what;
  }
}

}  // namespace
}  // namespace tessel::atspi
