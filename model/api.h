#pragma once
// What a window has of the application layer, in one header: the
// application object App() with the state it owns (the engine and its
// queue, the task store, the device list, the navigation and its requests,
// the settings the windows share) and the device lists' views. The
// program's pictures, named as the windows name them, have a header of
// their own (model/pictures.h), included only where they are drawn.
// A window includes these and no other header of model; the include
// check holds every window library to it.
#include "model/app_state.h"
#include "model/device_list_view.h"
