// Texts on screen: pixel text sizes, plain text in every label, list cell,
// help tag and message box, and the caption checks of the test support.
#include "rbframework/application.h"
#include "rbframework/controls.h"
#include "rbframework/dialogs.h"
#include "rbframework/graphics.h"
#include "rbframework/plaintext.h"
#include "tests/support/harness.h"
#include "tests/support/textfit.h"

#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QToolButton>
#include <QTreeWidget>

#include <string>

namespace {

// One window with a bold 12-pixel button, a bold label and a list. Each test calls Construct
// before it reads widgets or fonts.
class TextWin : public rb::Window {
public:
    rb::BevelButton button{this};
    rb::StaticText label{this};
    rb::Listbox list{this};
    TextWin() {
        Width(597);
        Height(443);
        button.SetBounds(303, 403, 60, 20);
        button.Caption("Rescan");
        button.Bold(true);
        button.TextSize(12);
        label.SetBounds(270, 145, 277, 20);
        label.Text("System Installation Wizard");
        label.Bold(true);
        list.SetBounds(20, 180, 555, 200);
    }
};

// Reads the text the tree widget shows, which can differ from what Cell returns, since the list
// keeps what was given.
std::string shownCell(rb::Listbox& l, int row, int col) { return l.view()->topLevelItem(row)->text(col).toStdString(); }

} // namespace

// Each control character, DEL, the C1 next line and the Unicode line and paragraph separators
// become one blank each, so CR LF gives two. Other text, valid UTF-8 or not, passes through
// unchanged.
TEST(OneLine, ControlCharactersBecomeBlanks) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain", "nas-a", "nas-a"},
        {"crlf", "a\r\nb", "a  b"},
        {"tab and nul", std::string("a\tb\0c", 5), "a b c"},
        {"escape and del", "a\x1b[2Jb\x7f", "a [2Jb "},
        {"C1 next line", "a\xc2\x85" "b", "a b"},
        {"line separator", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a b "},
        {"non-ASCII kept", "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\xad", "Gr\xc3\xbc\xc3\x9f" "e \xe4\xb8\xad"},
        {"invalid bytes kept", "a\xff\xc2", "a\xff\xc2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rb::OneLine(c.in), c.out) << c.name;
        // Both sides go through the same QString conversion first, so the QString overload must
        // agree with the byte overload even where fromUtf8 replaces invalid bytes.
        EXPECT_EQ(rb::OneLine(QString::fromUtf8(c.in.data(), int(c.in.size()))).toUtf8().toStdString(),
                  rb::OneLine(QString::fromUtf8(c.in.data(), int(c.in.size())).toUtf8().toStdString()))
            << c.name;
    }
}

TEST(TextSize, SizesArePixelsAndTheSystemFontsHaveTheirOwn) {
    TextWin w;
    w.Construct();
    // TextSize sets pixels, not points: 12 gives a pixel size of 12.
    EXPECT_EQ(w.button.widget()->font().pixelSize(), 12);
    EXPECT_EQ(QFontInfo(w.label.widget()->font()).family(), "Liberation Sans");
    EXPECT_EQ(w.label.widget()->font().pixelSize(), 12);  // the default size
    w.label.TextSize(10);
    EXPECT_EQ(w.label.widget()->font().pixelSize(), 10);
    // Size 0 leaves the size to the named system font, which gives 11 pixels for SmallSystem.
    w.label.TextSize(0);
    w.label.TextFont("SmallSystem");
    EXPECT_EQ(w.label.widget()->font().pixelSize(), 11);
    EXPECT_EQ(w.list.widget()->font().pixelSize(), 12);

    // Graphics drawing on an image follows the same pixel and system-font rules.
    QImage img(200, 100, QImage::Format_RGB32);
    rb::Graphics g(&img);
    g.TextSize(28);
    EXPECT_EQ(g.font().pixelSize(), 28);
    g.TextSize(0);
    g.TextFont("SmallSystem");
    EXPECT_EQ(g.font().pixelSize(), 11);
}

TEST(PlainText, ListCellShowsMarkupAsTextAndLineBreaksAsBlanksOnOneLine) {
    TextWin w;
    w.Construct();
    w.list.ColumnCount(2);
    w.list.HasHeading(true);
    // The tab separates the two headings. In the first, the line break becomes two blanks.
    w.list.Heading(-1, "Host\r\nName\t<i>IP</i>");
    w.list.AddRow({"<b>x</b>", "10.0.0.1"});
    w.list.AddRow({"a\r\nb", "10.0.0.2"});
    w.list.AddRow({"plain", "10.0.0.3"});
    // The cells keep what was given; the view shows one plain line.
    EXPECT_EQ(w.list.Cell(1, 0), "a\r\nb");
    EXPECT_EQ(shownCell(w.list, 0, 0), "<b>x</b>");
    EXPECT_EQ(shownCell(w.list, 1, 0), "a  b");
    EXPECT_EQ(w.list.view()->headerItem()->text(0).toStdString(), "Host  Name");
    // A cell changed after its row was added is made one line too: c, line feed, d shows as c,
    // blank, d.
    w.list.Cell(2, 0, "c\nd");
    EXPECT_EQ(shownCell(w.list, 2, 0), "c d");
    // The row with the line break is as high as the others: nothing spills.
    w.Show();
    QImage pic = rbtest::grab(w, "plain_text_list");
    // Equal heights and adjacent rows show that the line break did not make its row taller.
    EXPECT_EQ(w.list.cellRect(1, 0).height(), w.list.cellRect(0, 0).height());
    EXPECT_EQ(w.list.cellRect(1, 0).bottom() + 1, w.list.cellRect(2, 0).top());
    EXPECT_TRUE(rbtest::headingsInside(w.list, true));
}

// A tooltip's text is the text as it stands, escaped; the chances to break
// its lines never fall inside a character.
TEST(PlainText, WrappedToolTipKeepsTheTextAndBreaksBetweenCharacters) {
    const QString e = QStringLiteral("e\u0301");             // e and a combining acute
    const QString face = QString::fromUcs4(U"\U0001F600");  // outside the BMP: two halves
    const struct {
        const char* what;
        QString text;
    } cases[] = {
        {"markup", QStringLiteral("<b>x</b> & <i>y</i>")},
        {"blanks", QStringLiteral("a   b\tc")},
        {"a long path", QStringLiteral("/a/bb/ccc/") + QString(200, QLatin1Char('d'))},
        {"combining marks", e.repeated(60)},
        {"characters outside the BMP", face.repeated(60)},
        {"Chinese", QStringLiteral("輸出資料夾[/x] 寫入錯誤，錯誤碼=20").repeated(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString tip = rb::WrappedToolTip(c.text);
        // The tip is rich text with its markup escaped, and turned back into plain text it gives
        // exactly the one-line text.
        EXPECT_TRUE(Qt::mightBeRichText(tip));
        EXPECT_EQ(rb::ToolTipPlainText(tip), rb::OneLine(c.text));
        // Each zero-width space is a chance to break the line. None may follow the high half of a
        // surrogate pair or come before a combining mark or a low half, since either would split
        // one character.
        for (qsizetype i = 1; i < tip.size(); ++i) {
            if (tip[i] != QChar(0x200B)) continue;
            EXPECT_FALSE(tip[i - 1].isHighSurrogate()) << i;
            if (i + 1 < tip.size()) EXPECT_FALSE(tip[i + 1].isMark() || tip[i + 1].isLowSurrogate()) << i;
        }
    }
    EXPECT_TRUE(rb::WrappedToolTip(QString()).isEmpty());
}

TEST(PlainText, MessageBoxShowsMarkupAsItStands) {
    rb::DialogRecord r;
    r.kind = "MessageDialog";
    r.icon = 1;
    r.message = "<b>x</b>";
    r.explanation = "<i>nas</i>\r\nb";
    r.buttons = {"Back", "Exit"};
    std::vector<QAbstractButton*> buttons;
    auto box = rb::MakeMessageBox(r, &buttons);
    ASSERT_EQ(buttons.size(), 2u);
    // The box's main text is plain, and so is each non-empty label below; the two found are the
    // message and the explanation.
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    int found = 0;
    for (QLabel* l : box->findChildren<QLabel*>()) {
        if (l->text().isEmpty()) continue;
        EXPECT_EQ(l->textFormat(), Qt::PlainText) << l->text().toStdString();
        ++found;
    }
    EXPECT_EQ(found, 2);
    // The message's pixels are those of the eight characters, not of a bold x.
    box->adjustSize();
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    ASSERT_NE(label, nullptr);
    // The label is grabbed twice, the second time with red text. The pixels that differ are the
    // text's ink, and their bounding box is its extent.
    const QRect ink = [&] {
        QImage a = label->grab().toImage();
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, Qt::red);
        label->setPalette(p);
        QImage b = label->grab().toImage();
        QRect box;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x)
                if (a.pixel(x, y) != b.pixel(x, y)) box |= QRect(x, y, 1, 1);
        return box;
    }();
    const int plainWidth = QFontMetrics(label->font()).tightBoundingRect("<b>x</b>").width();
    // Drawn as plain text, the ink spans all eight characters, with two pixels of slack; a bold x
    // alone would be far narrower.
    EXPECT_GE(ink.width(), plainWidth - 2);
}

TEST(PlainText, HelpTagThatLooksLikeMarkupIsShownAsItStands) {
    TextWin w;
    w.Construct();
    w.label.HelpTag("Build 2010-08-10");
    EXPECT_EQ(w.label.widget()->toolTip().toStdString(), "Build 2010-08-10");
    // Text that looks like markup is kept as given by HelpTag but escaped in the widget's tooltip.
    w.label.HelpTag("<b>nas</b>");
    EXPECT_EQ(w.label.HelpTag(), "<b>nas</b>");
    const QString tip = w.label.widget()->toolTip();
    EXPECT_TRUE(tip.contains("&lt;b&gt;nas&lt;/b&gt;")) << tip.toStdString();
}

// The caption checks that window tests rely on find what they are meant to.
TEST(CaptionCheck, FitsAndClippedCaptionsAreTold) {
    TextWin w;
    w.Construct();
    w.Show();
    QImage pic = rbtest::grab(w, "caption_check");
    EXPECT_TRUE(rbtest::captionInside(w.button, pic));
    EXPECT_TRUE(rbtest::captionInside(w.label, pic));
    EXPECT_TRUE(rbtest::captionsInside(w, pic));

    // A 28-pixel bold title in a 30-pixel strip stands whole, as on a
    // Helvetica-metric platform.
    rb::StaticText logo(&w);
    // A 30-pixel-high strip holding 28-pixel bold text, a case the check must still pass.
    logo.SetBounds(9, 1, 415, 30);
    logo.Text("Quorin Pellora");
    logo.TextSize(28);
    logo.Bold(true);
    EXPECT_TRUE(rbtest::captionInside(logo, rbtest::grab(w, "caption_logo")));

    // Too narrow, too low, covered by another control.
    w.button.Width(30);
    EXPECT_FALSE(rbtest::captionInside(w.button));
    w.button.Width(60);
    w.label.Height(8);
    EXPECT_FALSE(rbtest::captionInside(w.label));
    w.label.Height(20);
    w.label.Width(120);
    EXPECT_FALSE(rbtest::captionInside(w.label));
    w.label.Width(277);
    // The list now overlaps the label and is raised above it, so the label's caption is covered.
    w.list.SetBounds(260, 140, 300, 100);
    w.list.view()->raise();
    EXPECT_FALSE(rbtest::captionInside(w.label, rbtest::grab(w)));

    // Headings cut by their columns.
    w.list.ColumnCount(2);
    w.list.HasHeading(true);
    w.list.Heading(-1, "Capacity\tNo");
    // Capacity fits in 90 pixels but not in 40.
    w.list.ColumnWidths("90,30");
    EXPECT_TRUE(rbtest::headingsInside(w.list));
    w.list.ColumnWidths("40,30");
    EXPECT_FALSE(rbtest::headingsInside(w.list));
    w.list.ColumnWidths("90,30");
    w.list.AddRow({"1 TB and a long, long text", "1"});
    EXPECT_TRUE(rbtest::headingsInside(w.list));
    // With true the rows are checked too: the long row passes the heading-only check but fails
    // this one.
    EXPECT_FALSE(rbtest::headingsInside(w.list, true));
}
