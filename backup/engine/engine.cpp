#include "backup/engine/engine.h"

#include "backup/engine/log_module.h"

namespace backup {

Engine::Engine(EngineHost& host, rb::Thread& queueThread) : host_(host), queueThread_(queueThread) {
    // The run log's rows and notices go to this engine's host.
    Log_Module::SetHost(&host_);
}

Engine::~Engine() {
    if (Log_Module::Host() == &host_) Log_Module::SetHost(nullptr);
}

}  // namespace backup
