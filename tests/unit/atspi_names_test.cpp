#include "platform/atspi/atspi_names.h"

#include <gtest/gtest.h>

#include "core/ax.h"

namespace tessel::atspi {
namespace {

TEST(AtspiNames, RolesReadAsTheSameVocabularyOnEveryPlatform) {
  struct Case {
    const char* atspi;
    const char* role;
  };
  for (const Case& c : std::initializer_list<Case>{{"push button", "AXButton"},
                                                   {"label", "AXStaticText"},
                                                   {"text", "AXTextField"},
                                                   {"password text", "AXTextField"},
                                                   {"entry", "AXTextField"},
                                                   {"check box", "AXCheckBox"},
                                                   {"text box", "AXTextArea"},
                                                   {"radio button", "AXRadioButton"},
                                                   {"slider", "AXSlider"},
                                                   {"frame", "AXWindow"},
                                                   {"dialog", "AXWindow"},
                                                   {"application", "AXApplication"},
                                                   {"menu bar", "AXMenuBar"},
                                                   {"menu item", "AXMenuItem"},
                                                   {"tree table", "AXOutline"},
                                                   {"table cell", "AXCell"},
                                                   {"page tab list", "AXTabGroup"},
                                                   {"scroll pane", "AXScrollArea"},
                                                   {"filler", "AXGroup"},
                                                   {"panel", "AXGroup"},
                                                   {"document web", "AXWebArea"},
                                                   // Outside the table: "AX" and the name in upper camel case.
                                                   {"viewport", "AXViewport"},
                                                   {"tree item", "AXRow"},
                                                   {"color chooser", "AXColorChooser"},
                                                   {"description-term", "AXDescriptionTerm"},
                                                   {"", "AX"}}) {
    EXPECT_EQ(roleFor(c.atspi), c.role) << "'" << c.atspi << "'";
  }
}

TEST(AtspiNames, ActionsMapToPressAndShowMenu) {
  for (const char* press : {"click", "press", "activate", "toggle", "jump", "doDefault", "select"})
    EXPECT_EQ(actionFor(press), "AXPress") << press;
  for (const char* menu : {"menu", "popup", "showContextMenu"}) EXPECT_EQ(actionFor(menu), "AXShowMenu") << menu;
  EXPECT_EQ(actionFor("expand or contract"), "AXExpandOrContract");
  EXPECT_EQ(actionFor("Click"), "AXClick") << "the localized name is not the action's name";
}

TEST(AtspiNames, EventsCountAsTheWatchersNotifications) {
  struct Case {
    const char* interface;
    const char* member;
    const char* detail;
    int detail1;
    const char* notification;  // nullptr: not counted
  };
  const char* object = "org.a11y.atspi.Event.Object";
  const char* window = "org.a11y.atspi.Event.Window";
  for (const Case& c :
       std::initializer_list<Case>{{object, "ChildrenChanged", "add", 0, "AXCreated"},
                                   {object, "ChildrenChanged", "remove", 0, "AXUIElementDestroyed"},
                                   {object, "PropertyChange", "accessible-name", 0, "AXTitleChanged"},
                                   {object, "PropertyChange", "accessible-value", 0, "AXValueChanged"},
                                   {object, "PropertyChange", "accessible-parent", 0, nullptr},
                                   {object, "StateChanged", "focused", 1, "AXFocusedUIElementChanged"},
                                   {object, "StateChanged", "focused", 0, nullptr},
                                   {object, "StateChanged", "checked", 1, "AXValueChanged"},
                                   {object, "StateChanged", "showing", 0, "AXLayoutChanged"},
                                   {object, "StateChanged", "armed", 1, nullptr},
                                   {object, "TextChanged", "insert", 0, "AXValueChanged"},
                                   {object, "TextCaretMoved", "", 3, "AXSelectedTextChanged"},
                                   {object, "BoundsChanged", "", 0, "AXLayoutChanged"},
                                   {object, "SelectionChanged", "", 0, "AXSelectedChildrenChanged"},
                                   {object, "RowInserted", "", 0, "AXRowCountChanged"},
                                   {window, "Create", "", 0, "AXWindowCreated"},
                                   {window, "Activate", "", 0, "AXMainWindowChanged"},
                                   {window, "Minimize", "", 0, "AXWindowMiniaturized"},
                                   {"org.a11y.atspi.Event.Focus", "Focus", "", 0, "AXFocusedUIElementChanged"},
                                   {"org.a11y.atspi.Event.Mouse", "Button", "1p", 0, nullptr},
                                   {"org.example.Other", "Focus", "", 0, nullptr}}) {
    auto n = notificationFor(c.interface, c.member, c.detail, c.detail1);
    if (c.notification) {
      EXPECT_EQ(n ? std::string(Ax::notificationName(*n)) : "(none)", c.notification) << c.member << " " << c.detail;
    } else {
      EXPECT_FALSE(n) << c.member << " " << c.detail << " counted as " << Ax::notificationName(*n);
    }
  }
}

}  // namespace
}  // namespace tessel::atspi
