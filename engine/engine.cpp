#include "engine/engine.h"

#include "engine/share_route.h"

namespace backup {

// The engine keeps nothing of a run outside itself and the Run it makes for
// it: the rows of its runs go to host, whatever other engines there are.
Engine::Engine(EngineHost& host, rb::Thread& queueThread)
    : host_(host), queueThread_(queueThread), shares_(ShareConnectionOptions()) {}

Engine::~Engine() = default;

}  // namespace backup
