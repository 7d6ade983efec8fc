/*
 * Checks the translation from AT-SPI's vocabulary into the seam's: roleFor turns a role name into
 * a platform role, actionFor turns an action name into a platform action, and notificationFor
 * turns an event signal's interface, member, detail and first detail number into an optional
 * notification. Names outside the seam's lists come back as named roles and actions that keep the
 * AT-SPI string. The second test checks, through Ax::name, that each such role gets a host name
 * built from its words and never one a listed role already has.
 */
#include "platform/atspi/atspi_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "core/ax.h"

namespace tessel::atspi {
namespace {

namespace R = platform::AxRoles;
namespace Act = platform::AxActions;

// Several AT-SPI names fold into one seam role: "text", "password text" and "entry" all read as
// textField, "frame" and "dialog" as window, and "filler" and "panel" as group. "tree item" reads
// as row rather than as a role of its own.
TEST(AtspiNames, RolesReadAsTheSameVocabularyOnEveryPlatform) {
  // One row per AT-SPI name, with the role roleFor must return for it.
  struct Case {
    const char* atspi;
    platform::AxRole role;
  };
  // The last four rows are names roleFor does not list. Each comes back as AxRole::named with the
  // very same string, the empty string included, so an unknown name is kept rather than dropped.
  for (const Case& c : std::initializer_list<Case>{{"push button", R::button},
                                                   {"label", R::staticText},
                                                   {"text", R::textField},
                                                   {"password text", R::textField},
                                                   {"entry", R::textField},
                                                   {"check box", R::checkBox},
                                                   {"text box", R::textArea},
                                                   {"radio button", R::radioButton},
                                                   {"slider", R::slider},
                                                   {"frame", R::window},
                                                   {"dialog", R::window},
                                                   {"application", R::application},
                                                   {"menu bar", R::menuBar},
                                                   {"menu item", R::menuItem},
                                                   {"tree table", R::outline},
                                                   {"tree item", R::row},
                                                   {"table cell", R::cell},
                                                   {"page tab list", R::tabGroup},
                                                   {"scroll pane", R::scrollArea},
                                                   {"filler", R::group},
                                                   {"panel", R::group},
                                                   {"document web", R::webArea},
                                                   {"date editor", R::dateEditor},
                                                   {"terminal", R::terminal},
                                                   // Outside the table: the role by AT-SPI's name.
                                                   {"viewport", platform::AxRole::named("viewport")},
                                                   {"color chooser", platform::AxRole::named("color chooser")},
                                                   {"description-term", platform::AxRole::named("description-term")},
                                                   {"", platform::AxRole::named("")}}) {
    // The name is quoted in the failure message so that the empty-string row shows as '' instead
    // of nothing.
    EXPECT_EQ(roleFor(c.atspi), c.role) << "'" << c.atspi << "'";
  }
}

// Every AT-SPI role reads as it always has in the host's names: a role
// outside the seam's list as "AX" and its words in upper camel case, and
// never as a name one of the list's roles has (which would make an
// element look like one of them without being treated as one).
TEST(AtspiNames, EveryAtspiRoleHasTheHostsNameItAlwaysHad) {
  // AT-SPI role names the test runs through. Those that roleFor maps to a listed role are skipped
  // below, so only the rest have their host name checked.
  const char* atspiRoles[] = {"invalid",
                              "accelerator label",
                              "alert",
                              "animation",
                              "arrow",
                              "calendar",
                              "canvas",
                              "check box",
                              "check menu item",
                              "color chooser",
                              "column header",
                              "combo box",
                              "date editor",
                              "desktop icon",
                              "desktop frame",
                              "dial",
                              "dialog",
                              "directory pane",
                              "drawing area",
                              "file chooser",
                              "filler",
                              "focus traversable",
                              "font chooser",
                              "frame",
                              "glass pane",
                              "html container",
                              "icon",
                              "image",
                              "internal frame",
                              "label",
                              "layered pane",
                              "list",
                              "list item",
                              "menu",
                              "menu bar",
                              "menu item",
                              "option pane",
                              "page tab",
                              "page tab list",
                              "panel",
                              "password text",
                              "popup menu",
                              "progress bar",
                              "push button",
                              "radio button",
                              "radio menu item",
                              "root pane",
                              "row header",
                              "scroll bar",
                              "scroll pane",
                              "separator",
                              "slider",
                              "split pane",
                              "spin button",
                              "status bar",
                              "table",
                              "table cell",
                              "table column header",
                              "table row header",
                              "tear off menu item",
                              "terminal",
                              "text",
                              "toggle button",
                              "tool bar",
                              "tool tip",
                              "tree",
                              "tree table",
                              "unknown",
                              "viewport",
                              "window",
                              "extended",
                              "header",
                              "footer",
                              "paragraph",
                              "ruler",
                              "application",
                              "autocomplete",
                              "edit bar",
                              "embedded",
                              "entry",
                              "chart",
                              "caption",
                              "document frame",
                              "heading",
                              "page",
                              "section",
                              "redundant object",
                              "form",
                              "link",
                              "input method window",
                              "table row",
                              "tree item",
                              "document spreadsheet",
                              "document presentation",
                              "document text",
                              "document web",
                              "document email",
                              "comment",
                              "list box",
                              "grouping",
                              "image map",
                              "notification",
                              "info bar",
                              "level bar",
                              "title bar",
                              "block quote",
                              "audio",
                              "video",
                              "definition",
                              "article",
                              "landmark",
                              "log",
                              "marquee",
                              "math",
                              "rating",
                              "timer",
                              "static",
                              "math fraction",
                              "math root",
                              "subscript",
                              "superscript",
                              "description list",
                              "description term",
                              "description value",
                              "footnote",
                              "content deletion",
                              "content insertion",
                              "mark",
                              "suggestion",
                              "push button menu",
                              "switch",
                              "checkbox",
                              "button",
                              "text box"};
  // Host names of the listed roles, gathered so that each unlisted role can be checked against
  // them.
  std::set<std::string> listed;
  // Walks kind values 1 through R::terminal, the span that ax_test's table also treats as the
  // whole list of roles, and casts each number back to a kind to ask for its name.
  for (int k = 1; k <= static_cast<int>(R::terminal); ++k)
    listed.insert(Ax::name(static_cast<platform::AxRoleKind>(k)));
  for (const char* name : atspiRoles) {
    auto role = roleFor(name);
    // Only roles that roleFor leaves as R::other go on; the listed roles have fixed names, which
    // ax_test checks.
    if (role != R::other) continue;
    // Builds the expected host name by hand: "AX" followed by the words, with separators dropped
    // and each word's first letter raised. So "column header" gives "AXColumnHeader" and
    // "description term" gives "AXDescriptionTerm".
    std::string words = name, camel = "AX";
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Spaces and hyphens split words and are left out of the name.
      if (words[i] == ' ' || words[i] == '-') continue;
      // A letter starts a word when it is at the string's start or right after a separator; every
      // other letter keeps its case.
      bool starts = i == 0 || words[i - 1] == ' ' || words[i - 1] == '-';
      // toupper gets the byte as unsigned char, since passing it a negative char other than EOF is
      // undefined.
      camel += starts ? static_cast<char>(std::toupper(static_cast<unsigned char>(words[i]))) : words[i];
    }
    // Ax::name must build, from the AT-SPI string, the same name the loop above built.
    EXPECT_EQ(Ax::name(role), camel) << name;
    // count on a set returns 0 or 1, so this fails just when the built name is already taken by a
    // listed role.
    EXPECT_FALSE(listed.count(Ax::name(role))) << "'" << name << "' reads as a role of the list but is none";
  }
}

// Action names match by exact spelling: "Press" is one of the spellings taken as press, yet
// "Click", "Toggle" and "PRESS" are not. Those come back as named actions carrying the string as
// given.
TEST(AtspiNames, ActionsMapToTheSeamsActions) {
  for (const char* press : {"click", "press", "activate", "toggle", "jump", "doDefault", "select", "Press"})
    EXPECT_EQ(actionFor(press), Act::press) << press;
  // Six spellings of the menu action, in camel case, title case, and with spaces or hyphens, all
  // read as showMenu.
  for (const char* menu : {"menu", "popup", "showContextMenu", "ShowMenu", "show menu", "show-menu"})
    EXPECT_EQ(actionFor(menu), Act::showMenu) << menu;
  EXPECT_EQ(actionFor("increment"), Act::increment);
  EXPECT_EQ(actionFor("scroll to visible"), Act::scrollToVisible);
  // A name outside the seam's actions keeps its AT-SPI string as a named action.
  EXPECT_EQ(actionFor("expand or contract"), platform::AxAction::named("expand or contract"));
  EXPECT_EQ(actionFor("Click"), platform::AxAction::named("Click")) << "the localized name is not the action's name";
  EXPECT_EQ(actionFor("Toggle"), platform::AxAction::named("Toggle"));
  EXPECT_EQ(actionFor("PRESS"), platform::AxAction::named("PRESS"));
}

// Each row is a signal as AT-SPI sends it, with the notification name it should count as, or
// nullptr when it is not counted. The rows show that the choice rests on all four parts. "focused"
// counts only with a detail1 of 1. "checked" with 1 and "showing" with 0 both count, while "armed"
// and "accessible-parent" do not. A Focus member counts under AT-SPI's Focus interface but not
// under another interface.
TEST(AtspiNames, EventsCountAsTheWatchersNotifications) {
  struct Case {
    const char* interface;
    const char* member;
    const char* detail;
    int detail1;
    const char* notification;  // nullptr: not counted
  };
  // AT-SPI's D-Bus interfaces for object and window events, shared by many rows.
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
    // The result is optional; an empty one means the signal is not counted.
    auto n = notificationFor(c.interface, c.member, c.detail, c.detail1);
    if (c.notification) {
      // A missing notification shows as "(none)", so the failure message names what came back
      // instead of dereferencing an empty optional.
      EXPECT_EQ(n ? std::string(Ax::notificationName(*n)) : "(none)", c.notification) << c.member << " " << c.detail;
    } else {
      // The streamed message dereferences n, but it is evaluated only when the expectation fails,
      // that is, only when n holds a notification.
      EXPECT_FALSE(n) << c.member << " " << c.detail << " counted as " << Ax::notificationName(*n);
    }
  }
}

}  // namespace
}  // namespace tessel::atspi
