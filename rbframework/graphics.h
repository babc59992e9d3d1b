#pragma once
// Graphics: the drawing context handed to Paint events and kept by pictures.
// Coordinates are pixels from the top-left corner of what is drawn on; texts
// are drawn with their baseline at the given y, as the framework does.
#include <QFont>

#include <cstdint>
#include <memory>
#include <string>

class QPainter;
class QPaintDevice;

namespace rb {

class Picture;
using PicturePtr = std::shared_ptr<Picture>;
using Color = uint32_t;  // 0xRRGGBB

class Graphics {
public:
    // Draws on a device (a picture's image); the painter ends with the object.
    explicit Graphics(QPaintDevice* device);
    // Draws through a painter owned by someone else (a paint event), on an
    // area of the given size.
    Graphics(QPainter* painter, int width, int height);
    ~Graphics();
    Graphics(Graphics&& o) noexcept;
    Graphics& operator=(Graphics&&) = delete;
    Graphics(const Graphics&) = delete;
    Graphics& operator=(const Graphics&) = delete;

    int Width() const { return width_; }
    int Height() const { return height_; }

    Color ForeColor() const { return foreColor_; }
    void ForeColor(Color c);
    int PenWidth() const { return penWidth_; }
    void PenWidth(int w);
    int PenHeight() const { return penHeight_; }
    void PenHeight(int h);

    std::string TextFont() const { return textFont_; }
    void TextFont(const std::string& f);
    double TextSize() const { return textSize_; }
    void TextSize(double s);
    bool Bold() const { return bold_; }
    void Bold(bool b);
    bool Italic() const { return italic_; }
    void Italic(bool b);
    bool Underline() const { return underline_; }
    void Underline(bool b);

    void FillRect(double x, double y, double w, double h);
    void DrawRoundRect(double x, double y, double w, double h, double arcW, double arcH);
    // The whole picture at x, y.
    void DrawPicture(const PicturePtr& p, double x, double y);
    // A part of the picture (source rectangle) scaled into the destination.
    void DrawPicture(const PicturePtr& p, double x, double y, double w, double h,
                     double sx, double sy, double sw, double sh);

    QPainter* painter() const { return painter_; }
    QFont font() const;

private:
    void applyPen();
    void applyFont();

    QPainter* painter_ = nullptr;
    bool ownsPainter_ = false;
    int width_ = 0, height_ = 0;
    Color foreColor_ = 0x000000;
    int penWidth_ = 1, penHeight_ = 1;
    std::string textFont_ = "System";
    double textSize_ = 0;
    bool bold_ = false, italic_ = false, underline_ = false;
    QFont baseFont_;
};

} // namespace rb
