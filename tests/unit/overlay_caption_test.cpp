// The overlay's caption is cut to its box with an ellipsis on the thread
// that draws: whatever the text, the cut must finish, fit and keep whole
// characters.
#include <cairo.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/utf8.h"
#include "platform/linux/overlay_marks.h"

namespace tessel {
namespace {

// A cairo context with the caption's font, measuring as the overlay does.
class CaptionFont : public ::testing::Test {
 protected:
  void SetUp() override {
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
    cr_ = cairo_create(surface_);
    cairo_select_font_face(cr_, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr_, 12);
  }
  void TearDown() override {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  double width(const std::string& text) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr_, text.c_str(), &ext);
    return ext.x_advance;
  }
  // The cut fits, is valid UTF-8, and is a whole-character prefix of the
  // (sanitised) caption, followed by an ellipsis when it was cut.
  void expectFitted(const std::string& caption, double box) {
    std::string shown = linuxdesk::fittedCaption(cr_, caption, box);
    SCOPED_TRACE("caption of " + std::to_string(caption.size()) + " bytes in " + std::to_string(box));
    EXPECT_TRUE(isValidUtf8(shown));
    EXPECT_EQ(cairo_status(cr_), CAIRO_STATUS_SUCCESS) << "the context must stay usable for drawing";
    // Beyond what any box shows, a caption is cut before it is measured.
    std::string clean = sanitizedUtf8(utf8PrefixCharacters(caption, linuxdesk::kCaptionCharactersMeasured));
    if (clean.size() < sanitizedUtf8(caption).size()) clean += "\u2026";
    if (shown == clean) {
      EXPECT_LE(width(shown), box);
      return;
    }
    const std::string ellipsis = "\u2026";
    ASSERT_GE(shown.size(), ellipsis.size());
    ASSERT_EQ(shown.substr(shown.size() - ellipsis.size()), ellipsis);
    std::string kept = shown.substr(0, shown.size() - ellipsis.size());
    EXPECT_EQ(clean.compare(0, kept.size(), kept), 0) << "the kept part begins the caption";
    EXPECT_EQ(std::string(utf8PrefixCharacters(clean, utf8Characters(kept))), kept) << "whole characters only";
    // Nothing but the ellipsis (and marks that lead the text), whatever
    // its width, when not even one character fits.
    if (utf8Characters(kept) == 0) return;
    EXPECT_LE(width(shown), box);
    std::string oneMore(utf8PrefixCharacters(clean, utf8Characters(kept) + 1));
    if (oneMore.size() > kept.size() && oneMore.size() <= linuxdesk::kCaptionCharactersMeasured * 4)
      EXPECT_GT(width(oneMore + ellipsis), box) << "as much as fits is kept";
  }

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
};

TEST_F(CaptionFont, LongWideAndOddCaptionsAreCutToFit) {
  std::string path = "Typing /home/user/";
  for (int i = 0; i < 40; ++i) path += "a-rather-long-folder-name/";
  path += "report.txt \u2014 Text Editor";
  struct Case {
    const char* what;
    std::string caption;
    double box;
  };
  const Case cases[] = {
      {"fits whole", "Clicking Save", 300},
      {"a long path typed into a save dialog", path, 396},
      {"needs many cuts", std::string(5000, 'W'), 78},
      {"wide characters",
       std::string("Typing ") +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "\u6f22\u5b57";
             return s;
           }(),
       200},
      {"emoji and joiners",
       [] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "\U0001F468\u200D\U0001F469\u200D\U0001F467 ";
         return s;
       }(),
       150},
      {"combining marks",
       [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "e\u0301\u0302\u0303";
         return s;
       }(),
       120},
      {"ill-formed bytes", std::string(300, '\xff') + "\xe2\x80" + std::string(300, '\xc3'), 100},
      {"zero-width only",
       [] {
         std::string s;
         for (int i = 0; i < 500; ++i) s += "\u200B";
         return s;
       }(),
       10},
      {"a box narrower than the ellipsis", "Pressing Return", 1},
      {"no box at all", "Pressing Return", -5},
      {"a ten-megabyte value", std::string(10 * 1024 * 1024, 'x'), 396},
      {"control characters and newlines", std::string(200, '\n') + std::string(200, '\t') + "end", 90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectFitted(c.caption, c.box);
  }
}

TEST_F(CaptionFont, RandomCaptionsFinishAndFit) {
  std::mt19937 random(20261217);
  const char* pieces[] = {"a",    "W",        " ",          "\u2026", "\u6f22", "\u0301",
                          "\xff", "\xe2\x80", "\U0001F600", "\u200D", "\n"};
  for (int round = 0; round < 300; ++round) {
    std::string caption;
    std::size_t n = random() % 400;
    for (std::size_t i = 0; i < n; ++i) caption += pieces[random() % std::size(pieces)];
    double box = static_cast<double>(random() % 420) - 10;
    expectFitted(caption, box);
  }
}

}  // namespace
}  // namespace tessel
