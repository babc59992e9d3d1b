/*
 * Loads pictures from the "resources" folder next to the application and caches them in the
 * application state's map, keyed by file name. Each accessor below loads one file; a load that
 * fails is not cached, so the next call tries the file again.
 */
#include "model/pictures.h"

#include "model/app_state.h"
#include "rbframework/application.h"

#include <QColor>
#include <QImage>

#include <filesystem>
#include <map>

namespace {

// Makes the white of a picture transparent.
void makeTransparent(rb::Picture& p) {
    QImage& img = p.image();
    // Converting to ARGB32 makes each pixel one 32-bit QRgb with an alpha byte.
    img = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
        // Only pixels whose red, green and blue are all 0xFF become 0, fully transparent, whatever
        // their alpha; near-white pixels stay.
        for (int x = 0; x < img.width(); ++x)
            if ((line[x] & 0x00FFFFFF) == 0x00FFFFFF) line[x] = 0;
    }
}

rb::PicturePtr load(const std::string& file, bool transparent = false) {
    auto& m = App().pictures();
    auto it = m.find(file);
    // A cached picture is returned as is, so transparency is applied once, when the file is first
    // loaded.
    if (it != m.end()) return it->second;
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::path(rb::AppFolder()) / "resources";
    // A missing resources folder gives nullptr and caches nothing.
    if (!std::filesystem::is_directory(folder, ec)) return nullptr;
    rb::PicturePtr p = rb::Picture::Open((folder / file).string());
    if (!p) return nullptr;  // tried again at the next use
    if (transparent) makeTransparent(*p);
    // Only successful loads reach the map.
    m[file] = p;
    return p;
}

} // namespace

rb::PicturePtr bgmain() { return load("bg.main.png"); }
rb::PicturePtr button3() { return load("button-3.gif"); }
rb::PicturePtr button3mac() { return load("button-3-mac.gif"); }
rb::PicturePtr button4() { return load("button-4.gif"); }
rb::PicturePtr button4mac() { return load("button-4-mac.gif"); }
rb::PicturePtr clipboard48x48() { return load("clipboard-48x48.png"); }
rb::PicturePtr line() { return load("LINE.PNG"); }
rb::PicturePtr Log() { return load("Log.png"); }
rb::PicturePtr schedule() { return load("icon.PNG"); }
rb::PicturePtr textfile48x48() { return load("text-file-48x48.png"); }
rb::PicturePtr webdevarrowright32x32() { return load("webdev-arrow-right-32x32.png"); }
rb::PicturePtr webdevok32x32() { return load("webdev-ok-32x32.png"); }
rb::PicturePtr Computer_1() { return load("Computer_1.png"); }
rb::PicturePtr Disk_1() { return load("Disk_1.png"); }
rb::PicturePtr q_backuo_1() { return load("q_backuo_1.png"); }
rb::PicturePtr All_task_1() { return load("All_task_1.png"); }
rb::PicturePtr Macbackground() { return load("Mac-background.png"); }
// Among these accessors, only this one asks for white to be made transparent.
rb::PicturePtr MAC_Malvor_logo_2() { return load("MAC_Malvor_logo_2.png", true); }
rb::PicturePtr QRX_bgmain() { return load("QRX_bg.main.png"); }
rb::PicturePtr Quorin_ICO() { return load("Quorin_ICO.png"); }
