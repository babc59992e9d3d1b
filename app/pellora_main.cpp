// Start-up of the program: the application object and its first window.
#include "rbframework/application.h"
#include "rbframework/window.h"

namespace {

class BareDeviceList : public rb::Window {
public:
    void Layout() override {
        Title("Pellora");
        Width(720);
        Height(480);
    }
};

class PelloraApp : public rb::Application {
public:
    void Event_Open() override {
        AutoQuit = true;
        window_ = rb::ImplicitInstance<BareDeviceList>::get().widget() ? &rb::ImplicitInstance<BareDeviceList>::get() : nullptr;
        if (window_) window_->Show();
    }

private:
    rb::Window* window_ = nullptr;
};

} // namespace

int pellora_main(int, char**) {
    PelloraApp app;
    return app.Run();
}
