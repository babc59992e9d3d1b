// Start-up of the program: the application object runs until it quits.
#include "app/app_quorin.h"

int pellora_main(int, char**) {
    App_QUORIN app;
    return app.Run();
}
