/*
 * Checks that text lies whole inside the control showing it, in two ways: font metrics say how
 * much room the text needs, and pixels show what the control really draws. inkOf finds the drawn
 * text by grabbing the widget twice, with every text role of its palette set first to red and then
 * to blue, and keeping the pixels that change. inkWhole compares that ink box with the text's
 * tight bounding box, the control's edges and an optional inset. captionInside, headingsInside and
 * captionsInside apply these to one control, a list box and a whole window, and showToolTip with
 * toolTipInside do the same for a tooltip label.
 */
#include "tests/support/textfit.h"

#include "rbframework/controls.h"
#include "rbframework/plaintext.h"
#include "rbframework/qtutil.h"
#include "rbframework/window.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QScreen>
#include <QTextDocument>
#include <QToolTip>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTextLayout>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace rbtest {

namespace {

// Pixels that differ between the two renderings by more than this (sum of
// the channel differences) belong to the caption's ink.
constexpr int kInkThreshold = 60;
// Strong ink: pixels (nearly) covered by a glyph, used for sampling.
constexpr int kStrongInk = 300;

// Sets the four text roles in all three colour groups, so the text changes colour whatever state
// the widget draws in, grabs the widget, then restores the palette.
QImage renderWithTextColour(QWidget* w, const QColor& c) {
    const QPalette saved = w->palette();
    const bool hadOwn = w->testAttribute(Qt::WA_SetPalette);
    QPalette p = saved;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text, QPalette::BrightText})
            p.setColor(group, role, c);
    w->setPalette(p);
    // RGB32 lets inkOf read each scan line as an array of QRgb.
    QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // A widget without a palette of its own does not get the copied one back as its own; a default
    // QPalette is set instead.
    if (hadOwn) w->setPalette(saved);
    else w->setPalette(QPalette());
    return img;
}

// Sum of the channel differences, 0 to 765; a pixel fully covered by a glyph compares (255,0,0)
// with (0,0,255) and gives 510, a background pixel gives 0.
int diff(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// The caption's ink of a widget (its own coordinates) and the strong ink
// pixels, within the area given (the whole widget when empty).
struct Ink {
    QRect box;
    std::vector<QPoint> strong;
};

Ink inkOf(QWidget* w, const QRect& area = QRect()) {
    const QImage red = renderWithTextColour(w, QColor(255, 0, 0));
    const QImage blue = renderWithTextColour(w, QColor(0, 0, 255));
    Ink ink;
    // Grabs of different sizes leave the ink empty, which inkWhole reports as no caption pixels
    // drawn.
    if (red.size() != blue.size()) return ink;
    const QRect r = area.isEmpty() ? red.rect() : area.intersected(red.rect());
    // The bounds start inverted, so when no pixel passes the threshold x1 stays below x0 and box
    // keeps its empty default.
    int x0 = r.right() + 1, y0 = r.bottom() + 1, x1 = r.left() - 1, y1 = r.top() - 1;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(red.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(blue.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            const int d = diff(a[x], b[x]);
            if (d < kInkThreshold) continue;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
            if (d >= kStrongInk) ink.strong.emplace_back(x, y);
        }
    }
    if (x1 >= x0) ink.box = QRect(QPoint(x0, y0), QPoint(x1, y1));
    return ink;
}

std::string describe(rb::Control& c) {
    std::ostringstream o;
    o << (c.Name().empty() ? std::string("control") : c.Name()) << " \"" << captionOf(c) << "\" at " << c.Left() << ","
      << c.Top() << " " << c.Width() << "x" << c.Height();
    return o.str();
}

std::string rectText(const QRect& r) {
    std::ostringstream o;
    o << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return o.str();
}

// The ink is as large as the text's tight box (less two pixels of
// antialiasing); ink that falls short and touches an edge away from the
// text's anchor (the right edge of left-aligned text, either edge of centred
// text) is cut there.
::testing::AssertionResult inkWhole(const QRect& ink, const QRect& tight, const QSize& size, bool checkHeight,
                                    int inset, const std::string& who, Qt::Alignment align = Qt::AlignCenter) {
    if (ink.isEmpty()) return ::testing::AssertionFailure() << who << ": no caption pixels drawn";
    const bool shortW = ink.width() < tight.width();
    const bool shortH = checkHeight && ink.height() < tight.height();
    const bool atLeft = ink.left() <= 0, atRight = ink.right() >= size.width() - 1;
    const bool atTop = ink.top() <= 0, atBottom = ink.bottom() >= size.height() - 1;
    // An edge counts only on a side the text is not anchored to: left-aligned text touching the
    // left edge is expected, touching the right edge is not.
    const bool touchX = (atLeft && !(align & Qt::AlignLeft)) || (atRight && !(align & Qt::AlignRight));
    const bool touchY = (atTop && !(align & Qt::AlignTop)) || (atBottom && !(align & Qt::AlignBottom));
    // Two pixels short are allowed for antialiasing unless the ink touches a loose edge: with a
    // tight width of 50, ink 48 wide passes when clear of the edges and fails when it touches one,
    // and ink 47 wide always fails.
    if (ink.width() < tight.width() - 2 || (shortW && touchX))
        return ::testing::AssertionFailure() << who << ": caption cut across (ink " << rectText(ink) << ", text needs "
                                             << tight.width() << " wide)";
    if (checkHeight && (ink.height() < tight.height() - 2 || (shortH && touchY)))
        return ::testing::AssertionFailure() << who << ": caption cut at top or bottom (ink " << rectText(ink)
                                             << ", text needs " << tight.height() << " high)";
    if (inset > 0) {
        // The inner rectangle keeps inset pixels off every side; inset 3 on a 100x20 control
        // leaves 3,3 94x14 for the ink.
        const QRect inner(inset, inset, size.width() - 2 * inset, size.height() - 2 * inset);
        if (!inner.contains(ink))
            return ::testing::AssertionFailure() << who << ": caption ink " << rectText(ink) << " within " << inset
                                                 << " px of the edge";
    }
    return ::testing::AssertionSuccess();
}

} // namespace

std::string captionOf(rb::Control& c) {
    if (auto* s = dynamic_cast<rb::StaticText*>(&c)) return s->Text();
    if (auto* b = dynamic_cast<rb::PushButton*>(&c)) return b->Caption();
    if (auto* b = dynamic_cast<rb::BevelButton*>(&c)) return b->Caption();
    if (auto* b = dynamic_cast<rb::CheckBox*>(&c)) return b->Caption();
    if (auto* b = dynamic_cast<rb::RadioButton*>(&c)) return b->Caption();
    if (auto* g = dynamic_cast<rb::GroupBox*>(&c)) return g->Caption();
    return "";
}

// Searches the whole widget, and the strong pixels are dropped.
QRect captionInk(rb::Control& c) { return inkOf(c.widget()).box; }

::testing::AssertionResult textFits(const QFont& font, const std::string& text, int width, int height) {
    const QFontMetrics fm(font);
    const QString t = rb::qs(text);
    // Width is the advance, the pen's travel along the line; height is only that of the glyphs
    // drawn, so text without ascenders or descenders needs less than the line height.
    const int w = fm.horizontalAdvance(t);
    const int h = fm.tightBoundingRect(t).height();
    if (w > width || h > height)
        return ::testing::AssertionFailure() << "\"" << text << "\" needs " << w << "x" << h << " px, has " << width
                                             << "x" << height;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult captionInside(rb::Control& c, const QImage& windowPicture, int inset) {
    const std::string text = captionOf(c);
    const std::string who = describe(c);
    if (text.empty()) return ::testing::AssertionSuccess();
    QWidget* w = c.widget();
    const QFontMetrics fm(w->font());
    const QString q = rb::qs(text);
    const QSize size(c.Width(), c.Height());

    // Font metrics: the room the control leaves its caption.
    int roomW = size.width(), roomH = size.height();
    bool multiline = false;
    Qt::Alignment align = Qt::AlignCenter;
    QStyle* st = w->style();
    if (auto* l = dynamic_cast<QLabel*>(w)) {
        multiline = l->wordWrap();
        align = l->alignment();
        // The label's margin comes off each side of its contents rectangle.
        const QRect cr = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
        roomW = cr.width();
        roomH = cr.height();
        if (multiline) {
            // Laid out at the room's width in a box tall enough never to clip, so need's height is
            // what the wrapped lines take.
            const QRect need = fm.boundingRect(QRect(0, 0, roomW, 100000), Qt::TextWordWrap | l->alignment(), q);
            if (need.height() > roomH)
                return ::testing::AssertionFailure() << who << ": wrapped text needs " << need.height()
                                                     << " px high, has " << roomH;
        }
    } else if (dynamic_cast<QCheckBox*>(w) || dynamic_cast<QRadioButton*>(w)) {
        align = Qt::AlignLeft | Qt::AlignVCenter;  // the text follows the indicator
        const bool check = dynamic_cast<QCheckBox*>(w) != nullptr;
        // The indicator and the gap after it come off the width; the height stays whole.
        roomW -= st->pixelMetric(check ? QStyle::PM_IndicatorWidth : QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) +
                 st->pixelMetric(check ? QStyle::PM_CheckBoxLabelSpacing : QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
    } else if (dynamic_cast<QAbstractButton*>(w)) {
        // A button's frame: a pixel each side at the least.
        roomW -= 2;
        roomH -= 2;
    }
    if (!multiline) {
        // Wrapped labels are measured by the checks above and below instead.
        if (auto r = textFits(w->font(), text, roomW, roomH); !r) return ::testing::AssertionFailure() << who << ": " << r.message();
    }

    // Pixels: the caption as the control draws it.
    QRect area;
    // The title strip is the font's height plus 4 pixels, at least 1; grab also draws the child
    // widgets, so outside this strip their text could be taken for the group's ink.
    if (auto* g = dynamic_cast<QGroupBox*>(w)) {
        // Only the title row carries the caption.
        area = QRect(0, 0, size.width(), std::max(1, fm.height() + 4));
        (void)g;
    }
    const Ink ink = inkOf(w, area);
    // The needed box is that of the caption as one line.
    QRect tight = fm.tightBoundingRect(rb::OneLine(q));
    if (multiline) {
        // Wrapped text needs no width beyond the label's unless one of its
        // words does; its height was checked above. So the ink is not held
        // to the one-line width, only to the edges.
        QTextLayout layout(q, w->font());
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        qreal widest = 0;
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // Each line gets the room's width, so a line wider than that can only be one word that
            // could not be broken.
            line.setLineWidth(roomW);
            widest = std::max(widest, line.naturalTextWidth());
        }
        layout.endLayout();
        // Half a pixel of slack for fractional widths.
        if (widest > roomW + 0.5)
            return ::testing::AssertionFailure() << who << ": a word of the wrapped text needs " << widest
                                                 << " px wide, has " << roomW;
        // A zero width makes inkWhole's width tests pass, and wrapped text has no height test
        // there, so only empty ink or the inset can fail it.
        tight.setWidth(0);
    }
    if (auto r = inkWhole(ink.box, tight, size, !multiline, inset, who, align); !r) return r;

    // The window's picture shows that ink where the control stands.
    if (!windowPicture.isNull() && !ink.strong.empty() && c.window()) {
        // The control's usual rendering, in its own colours, is the reference for each sampled
        // pixel.
        const QImage own = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The control's offset in the window, so a strong pixel p of the control lies at p + at in
        // the picture.
        const QPoint at = w->mapTo(c.window()->widget(), QPoint(0, 0));
        const QImage pic = windowPicture.convertToFormat(QImage::Format_RGB32);
        // At most about 200 samples: 1000 strong pixels give step 5 and 200 samples, and 150 give
        // step 1.
        const std::size_t step = std::max<std::size_t>(1, ink.strong.size() / 200);
        int sampled = 0, same = 0;
        for (std::size_t i = 0; i < ink.strong.size(); i += step) {
            const QPoint p = ink.strong[i];
            const QPoint q2 = p + at;
            ++sampled;
            // A sample outside the picture still counts as sampled, so it counts against the
            // check.
            if (!pic.rect().contains(q2)) continue;
            if (diff(pic.pixel(q2), own.pixel(p)) <= 90) ++same;
        }
        // Fewer than 70 percent alike fails: with 200 samples, 139 fails and 140 passes.
        if (same * 10 < sampled * 7)
            return ::testing::AssertionFailure() << who << ": only " << same << " of " << sampled
                                                 << " caption pixels sampled show in the window's picture";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult headingsInside(rb::Listbox& lb, bool cells) {
    QTreeWidget* view = lb.view();
    QHeaderView* hdr = view->header();
    const std::string who = lb.Name().empty() ? std::string("list") : lb.Name();
    std::ostringstream fails;
    // The style's header margin is added to each heading's advance as the room it needs.
    const int margin = hdr->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, hdr);
    if (lb.HasHeading() && !hdr->isHidden()) {
        const QFontMetrics fm(hdr->font());
        // The heading row must hold the font's ascent plus descent.
        if (hdr->height() < fm.ascent() + fm.descent())
            fails << who << ": heading row " << hdr->height() << " px high, text needs " << fm.ascent() + fm.descent()
                  << "\n";
        for (int col = 0; col < lb.ColumnCount(); ++col) {
            if (view->isColumnHidden(col) || lb.ColumnWidthActual(col) <= 0) continue;
            const std::string text = rb::OneLine(lb.Heading(col));
            if (text.empty()) continue;
            const QString q = rb::qs(text);
            const int size = hdr->sectionSize(col);
            const int need = fm.horizontalAdvance(q) + margin;
            if (need > size)
                fails << who << " heading " << col << " \"" << text << "\": needs " << need << " px, column has " << size
                      << "\n";
            // The metric check above has already run; the pixel check below needs the whole
            // section inside the header.
            const int x = hdr->sectionViewportPosition(col);
            if (x < 0 || x + size > hdr->width()) continue;  // scrolled out of sight
            // Only the section's strip of the header is searched for ink, in header coordinates.
            const Ink ink = inkOf(hdr, QRect(x, 0, size, hdr->height()));
            const QRect tight = fm.tightBoundingRect(q);
            // Moved into the section's own coordinates, so inkWhole's edge tests use the section's
            // bounds and the header's alignment.
            QRect local = ink.box.translated(-x, 0);
            if (auto r = inkWhole(local, tight, QSize(size, hdr->height()), true, 0,
                                  who + " heading \"" + text + "\"", hdr->defaultAlignment());
                !r)
                fails << r.message() << "\n";
        }
    }
    if (cells) {
        // Twice the focus frame's horizontal margin plus one: a margin of 2 gives 6 pixels.
        const int cellMargin = 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        for (int row = 0; row < lb.ListCount(); ++row) {
            for (int col = 0; col < lb.ColumnCount(); ++col) {
                if (view->isColumnHidden(col) || lb.ColumnWidthActual(col) <= 0) continue;
                const std::string text = rb::OneLine(lb.Cell(row, col));
                if (text.empty()) continue;
                // Each cell is measured in its own bold and italic state.
                QFont f = view->font();
                f.setBold(lb.CellBold(row, col));
                f.setItalic(lb.CellItalic(row, col));
                const QFontMetrics fm(f);
                const int need = fm.horizontalAdvance(rb::qs(text)) + cellMargin;
                const int size = lb.ColumnWidthActual(col);
                if (need > size)
                    fails << who << " cell " << row << "," << col << " \"" << text << "\": needs " << need
                          << " px, column has " << size << "\n";
                const QRect cr = lb.cellRect(row, col);
                // An empty cell rectangle skips the row height check.
                if (!cr.isEmpty() && cr.height() < fm.ascent() + fm.descent())
                    fails << who << " row " << row << ": " << cr.height() << " px high, text needs "
                          << fm.ascent() + fm.descent() << "\n";
            }
        }
    }
    const std::string f = fails.str();
    if (!f.empty()) return ::testing::AssertionFailure() << f;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult captionsInside(rb::Window& w, const QImage& windowPicture) {
    // Every failure is collected, one line each, so one run reports all the window's controls.
    std::ostringstream fails;
    const QRect windowArea(0, 0, w.Width(), w.Height());
    for (rb::Control* c : w.Controls()) {
        if (!c->effectivelyVisible()) continue;
        // A control laid out wholly beyond the window's edge is never seen.
        if (!QRect(c->Left(), c->Top(), c->Width(), c->Height()).intersects(windowArea)) continue;
        // List boxes and tab panels get their own checks and then go on to the next control, so
        // they never reach captionInside.
        if (auto* lb = dynamic_cast<rb::Listbox*>(c)) {
            if (auto r = headingsInside(*lb); !r) fails << r.message() << "\n";
            continue;
        }
        if (auto* tp = dynamic_cast<rb::TabPanel*>(c)) {
            QTabBar* bar = tp->tabs()->tabBar();
            const QFontMetrics fm(bar->font());
            for (int i = 0; i < bar->count(); ++i) {
                const QString t = bar->tabText(i);
                // The & that marks a mnemonic is not drawn, so it is removed before measuring
                // against the tab's rectangle.
                if (fm.horizontalAdvance(QString(t).remove('&')) > bar->tabRect(i).width())
                    fails << "tab \"" << rb::ss(t) << "\" wider than its tab\n";
            }
            continue;
        }
        if (captionOf(*c).empty()) continue;
        if (auto r = captionInside(*c, windowPicture); !r) fails << r.message() << "\n";
    }
    const std::string f = fails.str();
    if (!f.empty()) return ::testing::AssertionFailure() << f;
    return ::testing::AssertionSuccess();
}

QLabel* showToolTip(QAbstractItemView* view, const QModelIndex& index) {
    // An earlier tooltip is hidden first, so the visibility test below reflects this hover only.
    QToolTip::hideText();
    view->scrollTo(index);
    // Where the cell is seen: a wide column's centre may lie beyond the view.
    const QPoint at = view->visualRect(index).intersected(view->viewport()->rect()).center();
    // A ToolTip help event at that point, sent straight to the viewport, as the platform sends it
    // when the mouse rests there.
    QHelpEvent hover(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QApplication::sendEvent(view->viewport(), &hover);
    if (!QToolTip::isVisible()) return nullptr;
    // The shown label is found among the top-level widgets by Qt's object name for tooltip labels.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("qtooltip_label") && w->isVisible())
            if (auto* label = qobject_cast<QLabel*>(w)) return label;
    return nullptr;
}

::testing::AssertionResult toolTipInside(QLabel* tip) {
    if (!tip) return ::testing::AssertionFailure() << "no tooltip is shown";
    const QRect box = tip->contentsRect();
    QTextDocument doc;
    doc.setDefaultFont(tip->font());
    doc.setDocumentMargin(0);
    // The text goes in as plain text or as HTML by the same choice the label makes from its
    // format, so both lay it out alike.
    if (tip->textFormat() == Qt::PlainText || (tip->textFormat() == Qt::AutoText && !Qt::mightBeRichText(tip->text())))
        doc.setPlainText(tip->text());
    else
        doc.setHtml(tip->text());
    // Laid out at the label's width; an idealWidth above that means a line that cannot wrap to
    // fit.
    doc.setTextWidth(box.width());
    std::ostringstream why;
    if (doc.idealWidth() > box.width() + 1)
        why << "a line needs " << doc.idealWidth() << " pixels of the label's " << box.width() << "; ";
    if (doc.size().height() > box.height() + 1)
        why << "the text needs " << doc.size().height() << " pixels of the label's " << box.height() << "; ";
    // A tooltip whose frame reaches past its screen's geometry fails even when its text fits.
    if (QScreen* screen = tip->screen(); screen && !screen->geometry().contains(tip->frameGeometry()))
        why << "the label " << rectText(tip->frameGeometry()) << " leaves the screen " << rectText(screen->geometry());
    if (!why.str().empty()) return ::testing::AssertionFailure() << why.str();
    return ::testing::AssertionSuccess();
}

} // namespace rbtest
