#pragma once
// Pictures: images read from files, drawn as window and canvas backdrops.
#include "rbframework/graphics.h"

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
    // The colour depth the program asks for: the image is always 32-bit.
    Picture(int width, int height, int /*depth*/) : Picture(width, height) {}
    explicit Picture(QImage img) : image_(std::move(img)) {}

    // Reads a picture file; nullptr when it cannot be read.
    static PicturePtr Open(const std::string& path);

    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    // A drawing context on the picture; drawing is finished when it goes.
    rb::Graphics Graphics() { return rb::Graphics(&image_); }
    const QImage& image() const { return image_; }
    QImage& image() { return image_; }

private:
    QImage image_;
};

} // namespace rb
