#pragma once
// Pictures: images read from files, drawn as window and canvas backdrops.
#include <QImage>

#include <memory>
#include <string>

namespace rb {

class Picture;
using PicturePtr = std::shared_ptr<Picture>;

class Picture {
public:
    Picture() = default;
    Picture(int width, int height);
    explicit Picture(QImage img) : image_(std::move(img)) {}

    // Reads a picture file; nullptr when it cannot be read.
    static PicturePtr Open(const std::string& path);

    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    const QImage& image() const { return image_; }
    QImage& image() { return image_; }

private:
    QImage image_;
};

} // namespace rb
