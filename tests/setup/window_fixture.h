#pragma once
// The setup window with its pictures, and checks of what a picture of it
// shows: texts whole inside their controls, colours at given points.
#include "tests/setup/setup_fixture.h"

#include <QImage>

#include <memory>

#include <string>
#include <vector>

namespace stest {

class SetupWindowTest : public SetupTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // The window shown, its picture taken (and saved under name).
    QImage pictureOf(win::main_setup& w, const std::string& name);
    // The computer's neighbour table as the wizard's address check reads it
    // (PELLORA_NEIGHBOUR_TABLE): the test device, on 127.0.0.1, answers
    // there under the MAC of the device chosen (dash form).
    void neighbour(const std::string& macDash);
};

// The problems of one control's text in the window's picture: a text wider
// or taller than the room its control gives it, or a control that reaches
// out of the window. Empty when the text fits whole.
std::vector<std::string> textProblems(const rb::Control& c);
// The same for every control of the window that is on screen now.
std::vector<std::string> shownTextProblems(rb::Window& w);

// Takes the URLs that the program hands to the system browser while it
// lives, so no browser starts.
struct UrlCatcher {
    UrlCatcher();
    ~UrlCatcher();
    std::vector<std::string> urls;
};

// The colour at a point of a picture, as 0xRRGGBB.
uint32_t rgbAt(const QImage& img, int x, int y);

// A press of the left mouse button on a label, near its top left corner.
void clickLabel(rb::StaticText& t);

}  // namespace stest
