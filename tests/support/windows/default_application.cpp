// A window test that uses a window before it made an application object
// gets the program's own (App_QUORIN, with every window in its navigation),
// as a window used on its own in the program would: app/app_quorin.h names
// it as App()'s default.
#include "app/app_quorin.h"
