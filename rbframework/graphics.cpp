/*
 * Wraps a QPainter with drawing state kept in fields: a fore color, a pen size and text font
 * settings. Each setter stores its value and then reapplies the pen or the font to the painter, so
 * the painter always matches the fields. The device constructor makes its own painter and ends and
 * deletes it in the destructor; the painter constructor borrows a caller's painter and leaves it
 * alone. A moved-from object has no painter, so every drawing call on it returns without drawing.
 */
#include "rbframework/graphics.h"

#include "rbframework/application.h"

#include "rbframework/picture.h"
#include "rbframework/qtutil.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTextLayout>

namespace rb {

Graphics::Graphics(QPaintDevice* device) {
    painter_ = new QPainter(device);
    ownsPainter_ = true;
    width_ = device->width();
    height_ = device->height();
    baseFont_ = QApplication::font();
    applyPen();
    applyFont();
}

// ownsPainter_ keeps its default of false here, so the destructor neither ends nor deletes this
// painter. The base font is the painter's own, so a TextSize of 0 keeps the font of what is drawn
// on.
Graphics::Graphics(QPainter* painter, int width, int height) : painter_(painter), width_(width), height_(height) {
    baseFont_ = painter->font();
    applyPen();
    applyFont();
}

Graphics::~Graphics() {
    if (ownsPainter_ && painter_) {
        painter_->end();
        delete painter_;
    }
}

Graphics::Graphics(Graphics&& o) noexcept
    : painter_(o.painter_), ownsPainter_(o.ownsPainter_), width_(o.width_), height_(o.height_),
      foreColor_(o.foreColor_), penWidth_(o.penWidth_), penHeight_(o.penHeight_), textFont_(o.textFont_),
      textSize_(o.textSize_), bold_(o.bold_), italic_(o.italic_), underline_(o.underline_), baseFont_(o.baseFont_) {
    // The source gives up the painter so that its destructor cannot end or delete it a second
    // time.
    o.painter_ = nullptr;
    o.ownsPainter_ = false;
}

void Graphics::applyPen() {
    if (!painter_) return;
    QPen pen(qcolor(foreColor_));
    // One pen serves both sizes: the larger of the two is used, so PenWidth 1 with PenHeight 3
    // strokes 3 pixels wide.
    pen.setWidthF(std::max(penWidth_, penHeight_));
    pen.setJoinStyle(Qt::MiterJoin);
    painter_->setPen(pen);
    painter_->setBrush(Qt::NoBrush);
}

QFont Graphics::font() const {
    QFont f = baseFont_;
    // "System" and "SmallSystem" keep the base font's family; any other name replaces it.
    if (!textFont_.empty() && textFont_ != "System" && textFont_ != "SmallSystem") f.setFamily(qs(textFont_));
    // Size 0 keeps the size of what is drawn on (a control's own font),
    // except for "SmallSystem", which has its own size.
    if (textSize_ > 0 || textFont_ == "SmallSystem") f.setPixelSize(TextPixels(DefaultTextSize(textFont_, textSize_)));
    f.setBold(bold_);
    f.setItalic(italic_);
    f.setUnderline(underline_);
    return f;
}

void Graphics::applyFont() {
    if (painter_) painter_->setFont(font());
}

void Graphics::ForeColor(Color c) {
    foreColor_ = c;
    applyPen();
}
void Graphics::PenWidth(int w) {
    penWidth_ = std::max(1, w);
    applyPen();
}
void Graphics::PenHeight(int h) {
    penHeight_ = std::max(1, h);
    applyPen();
}
void Graphics::TextFont(const std::string& f) {
    textFont_ = f;
    applyFont();
}
void Graphics::TextSize(double s) {
    textSize_ = s;
    applyFont();
}
void Graphics::Bold(bool b) {
    bold_ = b;
    applyFont();
}
void Graphics::Italic(bool b) {
    italic_ = b;
    applyFont();
}
void Graphics::Underline(bool b) {
    underline_ = b;
    applyFont();
}

// Outlines lie inside the rectangle, as the framework draws them.
static QRectF inset(double x, double y, double w, double h, int pen) {
    // A stroke is centered on its path, so the path moves in by half the pen. With pen 3, the
    // rectangle (0,0,10,10) becomes (1.5,1.5,7,7), and the stroke then covers 0 to 10 exactly.
    double half = pen / 2.0;
    return QRectF(x + half, y + half, std::max(0.0, w - pen), std::max(0.0, h - pen));
}

void Graphics::FillRect(double x, double y, double w, double h) {
    if (painter_) painter_->fillRect(QRectF(x, y, w, h), qcolor(foreColor_));
}

void Graphics::DrawRoundRect(double x, double y, double w, double h, double arcW, double arcH) {
    if (!painter_) return;
    // save and restore keep antialiasing limited to this shape; later fills stay sharp.
    painter_->save();
    painter_->setRenderHint(QPainter::Antialiasing);
    // arcW and arcH are the corner's full width and height, while Qt takes radii, hence the
    // halving.
    painter_->drawRoundedRect(inset(x, y, w, h, std::max(penWidth_, penHeight_)), arcW / 2, arcH / 2);
    painter_->restore();
}

void Graphics::DrawPicture(const PicturePtr& p, double x, double y) {
    if (!painter_ || !p || p->image().isNull()) return;
    painter_->drawImage(QPointF(x, y), p->image());
}

void Graphics::DrawPicture(const PicturePtr& p, double x, double y, double w, double h, double sx, double sy,
                           double sw, double sh) {
    if (!painter_ || !p || p->image().isNull()) return;
    painter_->save();
    painter_->setRenderHint(QPainter::SmoothPixmapTransform);
    painter_->drawImage(QRectF(x, y, w, h), p->image(), QRectF(sx, sy, sw, sh));
    painter_->restore();
}

} // namespace rb
