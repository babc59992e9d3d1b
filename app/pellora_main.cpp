// Start-up of the program: the framework loads its plug-ins, then the
// application object runs until it quits.
#include "app/app_quorin.h"
#include "rbframework/plugin.h"

int pellora_main(int, char**) {
    rb::LoadPlugins();
    App_QUORIN app;
    return app.Run();
}
