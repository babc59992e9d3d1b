#pragma once
// Checks that a window's captions, labels and headings lie whole inside
// their controls, by font metrics and by the pixels the controls draw.
//
// Typical use in a window's test:
//
//     QImage pic = rbtest::grab(main_backup(), "main_backup");
//     EXPECT_TRUE(rbtest::captionsInside(main_backup(), pic));
//     EXPECT_TRUE(rbtest::captionInside(main_backup().Run_BTN, pic));
//     EXPECT_TRUE(rbtest::headingsInside(main_backup().Task_list, true));
//
// How a caption's pixels are found: the control is drawn twice, its text
// colour once red and once blue; the pixels that differ are the caption's
// ink, as the control draws it (so clipped or elided where the control clips
// or elides it). A caption lies whole inside its control when its ink is as
// wide and as tall as the text's tight bounding box in the control's font,
// and the font metrics agree: the text's box fits the control's rectangle.
// When a picture of the window (rbtest::grab) is given, the ink is also
// sampled in that picture, so a caption hidden under another control or cut
// by its container fails too.
#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QRect>

#include <string>

class QAbstractItemView;
class QLabel;
class QModelIndex;

namespace rb {
class Control;
class Listbox;
class Window;
} // namespace rb

namespace rbtest {

// The text a control shows as its caption: a label's text, a button's, check
// box's, radio button's or group box's caption; "" for other controls.
std::string captionOf(rb::Control& c);

// The bounding rectangle, in the control's own coordinates, of the pixels
// its caption paints as the control draws itself now; empty when none.
QRect captionInk(rb::Control& c);

// The caption of c lies whole inside c (see above). inset: pixels that the
// caption must keep clear of each edge (0 = it may touch them).
::testing::AssertionResult captionInside(rb::Control& c, const QImage& windowPicture = QImage(), int inset = 0);

// Every heading of a visible column of the list fits its column unelided
// and unclipped (font metrics and the heading row's pixels); with cells,
// every cell text of the list fits its column too (font metrics, in the
// cell's own font, as one line).
::testing::AssertionResult headingsInside(rb::Listbox& lb, bool cells = false);

// captionInside for every visible control of the window that has a caption,
// and headingsInside for every visible list box with a heading row.
::testing::AssertionResult captionsInside(rb::Window& w, const QImage& windowPicture = QImage());

// Font metrics alone: one line of text in the font fits a box of the size
// given (its advance width and the height of its glyphs).
::testing::AssertionResult textFits(const QFont& font, const std::string& text, int width, int height);

// Rests the mouse on a cell of an item view, as a user does to read its
// tooltip: the tooltip's label as it is shown, nullptr when none came up.
QLabel* showToolTip(QAbstractItemView* view, const QModelIndex& index);

// The tooltip's text lies whole inside its label (laid out at the label's
// width, no line wider and no more lines than it holds) and the label lies
// on its screen.
::testing::AssertionResult toolTipInside(QLabel* tip);

} // namespace rbtest
