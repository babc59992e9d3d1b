/*
 * Test helpers for the setup window. SetUp copies the resources into the app folder and points
 * PELLORA_NEIGHBOUR_TABLE at a neighbour file there, which neighbour rewrites with one loopback
 * row; TearDown unsets the variable after the base teardown. textProblems measures a control's
 * text with Qt font metrics against the room its kind of control leaves, and shownTextProblems
 * runs it over the visible controls along with a bounds check. UrlCatcher replaces the URL handler
 * for as long as it lives.
 */
#include "tests/setup/window_fixture.h"

#include "model/pictures.h"
#include "windows/tray/tray.h"
#include "rbframework/application.h"
#include "rbframework/controls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QStyle>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>

namespace stest {

void SetupWindowTest::SetUp() {
    SetupTest::SetUp();
    std::filesystem::copy(rbtest::sourceDir() / "resources", appDir / "resources",
                          std::filesystem::copy_options::recursive);
    // The variable is set before neighbour writes the file, and overwrite is 1, so a value left in
    // the environment is replaced.
    setenv("PELLORA_NEIGHBOUR_TABLE", appFile("neighbours").c_str(), 1);
    // A table exists from the start, before any test picks a device.
    neighbour("00-00-00-00-00-00");
    app->OEM = "Quorin";
}

void SetupWindowTest::TearDown() {
    SetupTest::TearDown();
    unsetenv("PELLORA_NEIGHBOUR_TABLE");
}

void SetupWindowTest::neighbour(const std::string& macDash) {
    std::string mac = macDash;
    // The table wants colon form, so "0A-1B-2C-3D-4E-5F" becomes "0A:1B:2C:3D:4E:5F".
    for (char& c : mac)
        if (c == '-') c = ':';
    // The temporary stream truncates the file, so each call leaves only the last device's row.
    std::ofstream(appFile("neighbours"))
        << "IP address       HW type     Flags       HW address            Mask     Device\n"
        << "127.0.0.1        0x1         0x2         " << mac << "     *        lo\n";
}

QImage SetupWindowTest::pictureOf(win::main_setup& w, const std::string& name) {
    w.Show();
    rbtest::pump(30);
    return rbtest::grab(w, name);
}

namespace {

std::string where(const rb::Control& c) {
    // The index is appended only when it is 0 or more: Name "Opt" with Index 2 gives "Opt(2)".
    return c.Name() + (c.Index >= 0 ? "(" + std::to_string(c.Index) + ")" : "");
}

// The room a one-line text needs: its advance and the font's line height.
void checkLine(const rb::Control& c, const QFont& font, const std::string& text, int roomW, int roomH,
               std::vector<std::string>& out) {
    if (text.empty()) return;
    QFontMetrics fm(font);
    const int w = fm.horizontalAdvance(QString::fromStdString(text));
    const int h = fm.height();
    if (w > roomW || h > roomH)
        out.push_back(where(c) + ": \"" + text + "\" needs " + std::to_string(w) + "x" + std::to_string(h) + ", has " +
                      std::to_string(roomW) + "x" + std::to_string(roomH));
}

}  // namespace

std::vector<std::string> textProblems(const rb::Control& c) {
    std::vector<std::string> out;
    QWidget* wd = c.widget();
    const int W = c.Width(), H = c.Height();
    if (auto* t = dynamic_cast<const rb::StaticText*>(&c)) {
        if (t->Multiline()) {
            QFontMetrics fm(t->label()->font());
            // The rectangle is W wide and very tall, so wrapping decides the height; a single word
            // wider than W still makes the width exceed W.
            QRect r = fm.boundingRect(QRect(0, 0, W, 10000), Qt::TextWordWrap, QString::fromStdString(t->Text()));
            if (r.width() > W || r.height() > H)
                out.push_back(where(c) + ": wrapped text needs " + std::to_string(r.width()) + "x" +
                              std::to_string(r.height()));
        } else {
            checkLine(c, t->label()->font(), t->Text(), W, H, out);
        }
    } else if (auto* b = dynamic_cast<const rb::BevelButton*>(&c)) {
        // A bevel button's caption has its width less 4 pixels.
        checkLine(c, wd->font(), b->Caption(), W - 4, H, out);
    } else if (auto* r = dynamic_cast<const rb::RadioButton*>(&c)) {
        // A radio button's caption shares its width with the indicator and the gap after it, both
        // taken from the widget's style.
        const int indicator = wd->style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, wd) +
                              wd->style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, wd);
        checkLine(c, wd->font(), r->Caption(), W - indicator, H, out);
    } else if (auto* g = dynamic_cast<const rb::GroupBox*>(&c)) {
        checkLine(c, wd->font(), g->Caption(), W - 16, H, out);
    } else if (auto* l = dynamic_cast<const rb::Listbox*>(&c)) {
        if (l->HasHeading()) {
            QHeaderView* header = l->view()->header();
            for (int col = 0; col < l->ColumnCount(); ++col) {
                const int width = l->ColumnWidthActual(col);
                // Columns with no width are skipped and report nothing.
                if (width <= 0) continue;
                // The header draws its text with a margin on either side.
                const int margin = header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
                // The margin is taken off both sides, and the header's own height is the room
                // upward.
                checkLine(c, header->font(), l->Heading(col), width - 2 * margin, header->height(), out);
            }
        }
    }
    return out;
}

std::vector<std::string> shownTextProblems(rb::Window& w) {
    std::vector<std::string> out;
    for (rb::Control* c : w.Controls()) {
        if (!c->effectivelyVisible()) continue;
        // For example, Left 10 with Width 100 in a window 105 wide ends at 110 and is reported.
        if (c->Left() < 0 || c->Top() < 0 || c->Left() + c->Width() > w.Width() || c->Top() + c->Height() > w.Height())
            out.push_back(where(*c) + ": reaches out of the window");
        for (auto& p : textProblems(*c)) out.push_back(p);
    }
    return out;
}

UrlCatcher::UrlCatcher() {
    // The handler captures this, so the destructor must clear it before the object goes.
    rb::SetShowURLHandler([this](const std::string& url) { urls.push_back(url); });
}
UrlCatcher::~UrlCatcher() { rb::SetShowURLHandler(nullptr); }

// Masking drops the alpha byte.
uint32_t rgbAt(const QImage& img, int x, int y) { return img.pixelColor(x, y).rgb() & 0xFFFFFF; }

void clickLabel(rb::StaticText& t) {
    // Only a press is sent, with no release after it.
    QPoint p(5, 5);
    QMouseEvent press(QEvent::MouseButtonPress, p, t.widget()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(t.widget(), &press);
}

}  // namespace stest
