#pragma once
// The framework's controls. Each wraps one Qt widget that is a child of the
// window's widget; geometry is absolute in the window's content area and the
// logical container (group box, tab panel page, canvas) is set with Parent().
// Getters and setters are overloads of one name; events are std::function
// members, empty until the window attaches its handler, so setting a
// control's initial values never runs a handler.
#include "rbframework/graphics.h"
#include "rbframework/menu.h"
#include "rbframework/window.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

class QLabel;
class QPushButton;
class QToolButton;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QComboBox;
class QCheckBox;
class QRadioButton;
class QGroupBox;
class QTabWidget;
class QTreeWidget;
class QTreeWidgetItem;
class QFrame;
class QShortcut;

namespace rb {

// Raised for a row, column or page index outside a list or panel.
class OutOfBoundsException : public std::out_of_range {
public:
    explicit OutOfBoundsException(const std::string& what) : std::out_of_range(what) {}
};

// A tag kept with a list row, cell or menu row: nothing, a number or a text.
class Tag {
public:
    Tag() = default;
    Tag(int v) : v_(static_cast<int64_t>(v)) {}
    Tag(int64_t v) : v_(v) {}
    Tag(double v) : v_(v) {}
    Tag(const std::string& s) : v_(s) {}
    Tag(const char* s) : v_(std::string(s ? s : "")) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    // The number (a text is read as a number; nothing is 0).
    int64_t IntegerValue() const;
    double DoubleValue() const;
    // The text (a number in decimal; nothing is "").
    std::string StringValue() const;
    bool operator==(const Tag& o) const { return v_ == o.v_; }
    bool operator!=(const Tag& o) const { return !(v_ == o.v_); }

private:
    std::variant<std::monostate, int64_t, double, std::string> v_;
};

// ------------------------------------------------------------------ labels

// A label. TextAlign: 0 left, 1 centred, 2 right.
class StaticText : public Control {
public:
    explicit StaticText(Window* owner);

    std::string Text() const { return text_; }
    void Text(const std::string& t);
    std::string Caption() const { return text_; }
    void Caption(const std::string& t) { Text(t); }
    bool Multiline() const { return multiline_; }
    void Multiline(bool m);
    int TextAlign() const { return align_; }
    void TextAlign(int a);
    bool Underline() const { return underline_; }
    void Underline(bool u);

    // Return True to take the click (then MouseUp follows).
    std::function<bool(int x, int y)> MouseDown;
    std::function<void(int x, int y)> MouseUp;

    QLabel* label() const { return label_; }

protected:
    void applyFont() override;

private:
    void applyAlign();
    QLabel* label_;
    std::string text_;
    bool multiline_ = false;
    int align_ = 0;
    bool underline_ = false;
};

// A plain line, horizontal or vertical by its shape.
class Separator : public Control {
public:
    explicit Separator(Window* owner);
};

// ----------------------------------------------------------------- buttons

class PushButton : public Control {
public:
    explicit PushButton(Window* owner);
    ~PushButton() override;

    std::string Caption() const { return caption_; }
    void Caption(const std::string& c);
    // The default button answers Return, the cancel button Escape.
    bool Default() const { return default_; }
    void Default(bool d);
    bool Cancel() const { return cancel_; }
    void Cancel(bool c);

    // Presses the button as the user does (runs Action when enabled).
    void Push();

    std::function<void()> Action;

    QPushButton* button() const { return button_; }

private:
    QPushButton* button_;
    std::string caption_;
    bool default_ = false, cancel_ = false;
    QShortcut* returnKey_ = nullptr;
    QShortcut* enterKey_ = nullptr;
    QShortcut* escapeKey_ = nullptr;
};

// A button with a caption and/or an icon picture.
// ButtonType: 0 push button, 1 toggles on each press, 2 sticky (stays on).
// CaptionAlign: 0 flush left, 1 flush right, 2 system direction, 3 centred.
// Bevel: 0 small ... 4 no bevel (drawn flat).
class BevelButton : public Control {
public:
    explicit BevelButton(Window* owner);

    std::string Caption() const { return caption_; }
    void Caption(const std::string& c);
    PicturePtr Icon() const { return icon_; }
    void Icon(const PicturePtr& p);
    int IconAlign() const { return iconAlign_; }
    void IconAlign(int a) { iconAlign_ = a; }
    int CaptionAlign() const { return captionAlign_; }
    void CaptionAlign(int a);
    int CaptionPlacement() const { return captionPlacement_; }
    void CaptionPlacement(int p) { captionPlacement_ = p; }
    int Bevel() const { return bevel_; }
    void Bevel(int b);
    int ButtonType() const { return buttonType_; }
    void ButtonType(int t);
    bool Value() const { return value_; }
    void Value(bool v);
    bool AcceptFocus() const { return acceptFocus_; }
    void AcceptFocus(bool a);

    // Presses the button as the user does (runs Action when enabled).
    void Push();

    std::function<void()> Action;

    QToolButton* button() const { return button_; }

private:
    QToolButton* button_;
    std::string caption_;
    PicturePtr icon_;
    int iconAlign_ = 0, captionAlign_ = 3, captionPlacement_ = 1, bevel_ = 0, buttonType_ = 0;
    bool value_ = false, acceptFocus_ = false;
};

class CheckBox : public Control {
public:
    explicit CheckBox(Window* owner);

    std::string Caption() const { return caption_; }
    void Caption(const std::string& c);
    // Action runs whenever the value changes, by the user or the program.
    bool Value() const { return value_; }
    void Value(bool v);
    void Push();

    std::function<void()> Action;

    QCheckBox* box() const { return box_; }

private:
    QCheckBox* box_;
    std::string caption_;
    bool value_ = false;
};

// Radio buttons with the same logical container (Parent and page) form one
// group: turning one on turns the others off. Action runs when a button is
// turned on, by the user or the program.
class RadioButton : public Control {
public:
    explicit RadioButton(Window* owner);

    std::string Caption() const { return caption_; }
    void Caption(const std::string& c);
    bool Value() const { return value_; }
    void Value(bool v);
    void Push();

    std::function<void()> Action;

    QRadioButton* button() const { return button_; }

private:
    void setValue(bool v, bool raise);
    QRadioButton* button_;
    std::string caption_;
    bool value_ = false;
};

// --------------------------------------------------------------- text entry

// A one-line text field (EditField is the same class). TextChange runs for
// every change of the text, typed or set by the program.
class TextField : public Control {
public:
    explicit TextField(Window* owner);

    std::string Text() const;
    void Text(const std::string& t);
    bool ReadOnly() const { return readOnly_; }
    void ReadOnly(bool r);
    bool Password() const { return password_; }
    void Password(bool p);
    // Maximum number of characters, 0 = no limit.
    int LimitText() const { return limit_; }
    void LimitText(int n);
    int SelStart() const;
    void SelStart(int s);
    int SelLength() const;
    void SelLength(int n);
    std::string SelText() const;

    std::function<void()> TextChange;
    // The key as text (one character, or the control character of the key:
    // 13 Return, 27 Escape, 8 Backspace, 9 Tab, 28-31 the arrows). Return
    // True to swallow the key.
    std::function<bool(const std::string& key)> KeyDown;

    QLineEdit* edit() const { return edit_; }

private:
    QLineEdit* edit_;
    bool readOnly_ = false, password_ = false;
    int limit_ = 0;
};
using EditField = TextField;

// A multi-line text area.
class TextArea : public Control {
public:
    explicit TextArea(Window* owner);

    std::string Text() const;
    void Text(const std::string& t);
    bool ReadOnly() const { return readOnly_; }
    void ReadOnly(bool r);
    // The first visible line.
    int ScrollPosition() const;
    void ScrollPosition(int line);
    int SelStart() const;
    void SelStart(int s);
    int SelLength() const;
    void SelLength(int n);

    std::function<void()> TextChange;
    std::function<bool(const std::string& key)> KeyDown;

    QPlainTextEdit* edit() const { return edit_; }

private:
    QPlainTextEdit* edit_;
    bool readOnly_ = false;
};

// ---------------------------------------------------------------- progress

class ProgressBar : public Control {
public:
    explicit ProgressBar(Window* owner);

    int Value() const { return value_; }
    void Value(int v);
    // 0 shows an indeterminate bar.
    int Maximum() const { return maximum_; }
    void Maximum(int m);

    QProgressBar* bar() const { return bar_; }

private:
    void apply();
    QProgressBar* bar_;
    int value_ = 0, maximum_ = 100;
};

// A spinning busy indicator; it turns while it is visible.
class ProgressWheel : public Control {
public:
    explicit ProgressWheel(Window* owner);
    ~ProgressWheel() override;
    int step() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// ---------------------------------------------------------------- canvases

// A drawing surface: its backdrop picture at its top-left corner, then the
// Paint event. A canvas is also a container for the controls laid on it.
class Canvas : public Control {
public:
    explicit Canvas(Window* owner);
    ~Canvas() override;

    PicturePtr Backdrop() const { return backdrop_; }
    void Backdrop(const PicturePtr& p);
    bool DoubleBuffer() const { return doubleBuffer_; }
    void DoubleBuffer(bool b) { doubleBuffer_ = b; }
    bool EraseBackground() const { return eraseBackground_; }
    void EraseBackground(bool b) { eraseBackground_ = b; }
    bool AcceptFocus() const { return acceptFocus_; }
    void AcceptFocus(bool a) { acceptFocus_ = a; }

    std::function<void(Graphics& g)> Paint;
    // Return True to take the click (then MouseDrag and MouseUp follow).
    std::function<bool(int x, int y)> MouseDown;
    std::function<void(int x, int y)> MouseDrag;
    std::function<void(int x, int y)> MouseUp;

    // Draws the canvas now: backdrop, then Paint (used by the widget).
    void paintOn(QPainter& p);

private:
    PicturePtr backdrop_;
    bool doubleBuffer_ = false, eraseBackground_ = true, acceptFocus_ = false;
};

// ---------------------------------------------------------------- containers

class GroupBox : public Control {
public:
    explicit GroupBox(Window* owner);

    std::string Caption() const { return caption_; }
    void Caption(const std::string& c);

private:
    QGroupBox* box_;
    std::string caption_;
};

// Pages with tabs. Value is the current page counted from 0; controls are
// put on a page with Parent(panel, page) with pages counted from 1.
class TabPanel : public Control {
public:
    explicit TabPanel(Window* owner);

    int Value() const { return value_; }
    // Shows the page and raises Change when it differs.
    void Value(int page);
    int PanelCount() const;
    // Adds a page with its tab caption.
    void Append(const std::string& caption);
    std::string Caption(int page) const;
    void Caption(int page, const std::string& c);
    // All tab captions at once, separated by carriage returns (or line feeds);
    // the number of pages follows.
    std::string TabDefinition() const;
    void TabDefinition(const std::string& captions);
    bool SmallTabs() const { return smallTabs_; }
    void SmallTabs(bool s) { smallTabs_ = s; }

    std::function<void()> Change;

    int CurrentPage() const override { return value_; }
    QTabWidget* tabs() const { return tabs_; }

private:
    void pageShown(int index);
    QTabWidget* tabs_;
    int value_ = 0;
    bool smallTabs_ = false;
    bool syncing_ = false;
};

// ----------------------------------------------------------- list controls

// A pop-up menu of rows; ComboBox adds an editable text.
class PopupMenu : public Control {
public:
    explicit PopupMenu(Window* owner);

    void AddRow(const std::string& text);
    void AddRow(const std::string& text, const Tag& tag);
    void InsertRow(int row, const std::string& text);
    void RemoveRow(int row);
    void DeleteAllRows();
    int ListCount() const;
    // The chosen row, -1 = none. Setting it raises Change when it differs;
    // an index outside the rows is ignored.
    int ListIndex() const { return listIndex_; }
    void ListIndex(int i);
    std::string List(int row) const;
    void List(int row, const std::string& text);
    // The chosen row's text (ComboBox: the edited text).
    virtual std::string Text() const;
    Tag RowTag(int row) const;
    void RowTag(int row, const Tag& tag);

    std::function<void()> Change;

    QComboBox* combo() const { return combo_; }

protected:
    PopupMenu(Window* owner, bool editable);
    void indexFromView(int i);
    QComboBox* combo_;
    int listIndex_ = -1;
    bool syncing_ = false;
    std::vector<Tag> tags_;
};

class ComboBox : public PopupMenu {
public:
    explicit ComboBox(Window* owner);

    std::string Text() const override;
    void Text(const std::string& t);
    bool AutoComplete() const { return autoComplete_; }
    void AutoComplete(bool a);

    // Runs for every change of the text, typed, chosen or set by the program.
    std::function<void()> TextChanged;

private:
    bool autoComplete_ = false;
};

// A list of rows of cells with optional headings. The list's own rows are
// the truth; the Qt view shows them. Every row may hold any number of cells:
// cells beyond ColumnCount are kept (hidden) and can be read and written.
// Sorting moves rows; the selection, bold marks, tags and check marks move
// with their rows, so ListIndex keeps naming the same row after a sort.
class Listbox : public Control {
public:
    enum { TypeDefault = 0, TypeNormal = 1, TypeCheckbox = 2, TypeEditable = 3 };
    enum { AlignDefault = 0, AlignLeft = 1, AlignCenter = 2, AlignRight = 3, AlignDecimal = 4 };
    enum { SortDescending = -1, SortNone = 0, SortAscending = 1 };

    explicit Listbox(Window* owner);
    ~Listbox() override;

    // Columns and headings.
    int ColumnCount() const { return columnCount_; }
    void ColumnCount(int n);
    // Widths as one text: pixels, "n%" of the list's width, "*" or "n*" for a
    // share of what is left; blanks are ignored; 0 hides the column; columns
    // without a width share what is left.
    std::string ColumnWidths() const { return columnWidths_; }
    void ColumnWidths(const std::string& w);
    // The width a column now has on screen, in pixels.
    int ColumnWidthActual(int col) const;
    bool HasHeading() const { return hasHeading_; }
    void HasHeading(bool h);
    // Heading -1 reads or sets every heading at once, joined by tabs.
    std::string Heading(int col) const;
    void Heading(int col, const std::string& text);
    // The first line holds the headings joined by tabs; further lines (CR or
    // LF separated) are rows whose cells are joined by tabs.
    std::string InitialValue() const { return initialValue_; }
    void InitialValue(const std::string& v);
    int ColumnAlignment(int col) const;
    void ColumnAlignment(int col, int a);
    bool ColumnUserResizable(int col) const;
    void ColumnUserResizable(int col, bool r);
    bool ColumnsResizable() const { return columnsResizable_; }
    void ColumnsResizable(bool r);

    // Rows.
    void AddRow(const std::string& text);
    void AddRow(const std::vector<std::string>& cells);
    void AddRow(std::initializer_list<std::string> cells) { AddRow(std::vector<std::string>(cells)); }
    void InsertRow(int row, const std::string& text);
    void RemoveRow(int row);
    void DeleteAllRows();
    int ListCount() const { return static_cast<int>(rows_.size()); }
    // The row last added or inserted, -1 when none.
    int LastIndex() const { return lastIndex_; }

    // Selection. ListIndex -1 = none; setting it raises Change when it differs.
    int ListIndex() const { return listIndex_; }
    void ListIndex(int row);
    bool Selected(int row) const { return row >= 0 && row == listIndex_; }
    void Selected(int row, bool s);
    // 0 single (the only kind the program uses), 1 multiple: stored.
    int SelectionType() const { return selectionType_; }
    void SelectionType(int t) { selectionType_ = t; }
    // When set, a click below the rows does not clear the selection.
    bool RequiresSelection() const { return requiresSelection_; }
    void RequiresSelection(bool r) { requiresSelection_ = r; }

    // Cells. Column -1 reads or sets the whole row, cells joined by tabs.
    std::string Cell(int row, int col) const;
    void Cell(int row, int col, const std::string& text);
    std::string List(int row) const { return Cell(row, 0); }
    void List(int row, const std::string& text) { Cell(row, 0, text); }
    bool CellBold(int row, int col) const;
    void CellBold(int row, int col, bool b);
    // Cell borders: 0 default, 1 none, 2 thin dotted, 3 thin solid, 4 thick
    // solid, 5 double. Kept per cell and moved with the row; the view draws
    // its own grid.
    int CellBorderBottom(int row, int col) const;
    void CellBorderBottom(int row, int col, int style);
    int CellBorderRight(int row, int col) const;
    void CellBorderRight(int row, int col, int style);
    bool CellItalic(int row, int col) const;
    void CellItalic(int row, int col, bool i);
    int CellType(int row, int col) const;
    void CellType(int row, int col, int type);
    int ColumnType(int col) const;
    void ColumnType(int col, int type);
    bool CellCheck(int row, int col) const;
    void CellCheck(int row, int col, bool c);
    int CellAlignment(int row, int col) const;
    void CellAlignment(int row, int col, int a);
    Tag RowTag(int row) const;
    void RowTag(int row, const Tag& tag);
    Tag CellTag(int row, int col) const;
    void CellTag(int row, int col, const Tag& tag);

    // Sorting: by SortedColumn in that column's direction (1 ascending, -1
    // descending, 0 none). Cells compare as text, without regard to case,
    // unless CompareRows decides. Sort is stable.
    void Sort();
    int SortedColumn() const { return sortedColumn_; }
    void SortedColumn(int col) { sortedColumn_ = col; }
    int ColumnSortDirection(int col) const;
    void ColumnSortDirection(int col, int dir);
    // A click on a heading (as the user does): HeaderPressed (and SortColumn)
    // may refuse; otherwise a second click on the sort column turns its
    // direction round, and the list is sorted by the clicked column.
    void PressHeader(int col);

    // The first visible row.
    int ScrollPosition() const;
    void ScrollPosition(int row);

    // Look settings (kept; grid lines drawn as thin lines when not 0).
    int GridLinesHorizontal() const { return gridH_; }
    void GridLinesHorizontal(int s);
    int GridLinesVertical() const { return gridV_; }
    void GridLinesVertical(int s);
    bool ScrollBarHorizontal() const { return scrollH_; }
    void ScrollBarHorizontal(bool s);
    bool ScrollBarVertical() const { return scrollV_; }
    void ScrollBarVertical(bool s);
    // The scroll bars that are on: shown always (true), or only while the
    // rows or columns need them (false, the default).
    bool ScrollBarsAlwaysShown() const { return scrollAlways_; }
    void ScrollBarsAlwaysShown(bool a);
    // Row height in pixels, -1 automatic.
    int DefaultRowHeight() const { return rowHeight_; }
    void DefaultRowHeight(int h);
    int RowHeight() const { return rowHeight_; }
    void RowHeight(int h) { DefaultRowHeight(h); }
    bool UseFocusRing() const { return focusRing_; }
    void UseFocusRing(bool f) { focusRing_ = f; }
    int HeadingIndex() const { return headingIndex_; }
    void HeadingIndex(int i) { headingIndex_ = i; }

    // Events.
    std::function<void()> Change;
    // Return True to keep the list's own handling (selection) out of it.
    std::function<bool(int row, int col, int x, int y)> CellClick;
    std::function<void()> DoubleClick;
    // A checkbox cell changed by the user.
    std::function<void(int row, int col)> CellAction;
    std::function<bool(const std::string& key)> KeyDown;
    // Return True when result (<0, 0, >0) was set.
    std::function<bool(int row1, int row2, int col, int& result)> CompareRows;
    // Return True to refuse the list's own heading sort.
    std::function<bool(int col)> HeaderPressed;
    std::function<bool(int col)> SortColumn;
    // Draw a cell's text; return False to let the list draw it, in the
    // graphics' ForeColor.
    std::function<bool(Graphics& g, int row, int col, int x, int y)> CellTextPaint;

    QTreeWidget* view() const { return view_; }
    // Geometry of a cell in the view's viewport (for drawing and tests).
    QRect cellRect(int row, int col) const;

    // Used by the view.
    struct CellData {
        std::string text;
        bool bold = false, italic = false, checked = false;
        int type = 0, align = 0;
        int borderBottom = 0, borderRight = 0;
        Tag tag;
    };
    struct Row {
        std::vector<CellData> cells;
        Tag tag;
    };
    const Row* row(int r) const;

protected:
    void applyFont() override;

public:
    void userClicked(int row, int col, int x, int y, bool& swallow);
    void userSelected(int row);
    void userChecked(int row, int col, bool checked);
    void userDoubleClicked();
    bool userKey(const std::string& key);

private:
    CellData* cell(int row, int col, bool create);
    const CellData* cellc(int row, int col) const;
    QTreeWidgetItem* makeItem(const Row& r);
    void syncItem(int row);
    void syncCell(int row, int col);
    void syncHeadings();
    void rebuildView();
    void applyWidths();
    void applySelection();
    void applyScrollBars();
    int effectiveAlign(int row, int col) const;
    void raiseChange();
    void checkRow(int row, const char* what) const;

    QTreeWidget* view_;
    std::vector<Row> rows_;
    std::vector<std::string> headings_;
    std::vector<int> columnAlign_, columnType_, sortDir_;
    std::vector<bool> columnResizable_;
    int columnCount_ = 1;
    std::string columnWidths_, initialValue_;
    bool hasHeading_ = false, columnsResizable_ = false;
    int listIndex_ = -1, lastIndex_ = -1, sortedColumn_ = -1;
    int selectionType_ = 0;
    bool requiresSelection_ = false;
    int gridH_ = 0, gridV_ = 0;
    bool scrollH_ = false, scrollV_ = true, scrollAlways_ = false, focusRing_ = true;
    int rowHeight_ = -1, headingIndex_ = -1;
    bool syncing_ = false;

    friend class ListboxView;
};

} // namespace rb
