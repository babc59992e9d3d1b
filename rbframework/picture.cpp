/*
 * A new picture is a white ARGB32 image; Open gives nullptr when QImage cannot load the file.
 */
#include "rbframework/picture.h"

namespace rb {

Picture::Picture(int width, int height) : image_(width, height, QImage::Format_ARGB32) {
    image_.fill(Qt::white);
}

PicturePtr Picture::Open(const std::string& path) {
    QImage img;
    if (!img.load(QString::fromStdString(path))) return nullptr;
    return std::make_shared<Picture>(std::move(img));
}

} // namespace rb
