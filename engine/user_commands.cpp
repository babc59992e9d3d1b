// What the user asks of the engine from a window: a run now, and Stop.
#include "engine/engine.h"

#include "engine/language.h"
#include "engine/log_module.h"
#include "engine/scheduler.h"
#include "engine/schema.h"

#include <cstdlib>

namespace backup {

bool Engine::QueueRunNow(rb::REALSQLDatabase& db, int32_t t_id, const std::string& name, const std::string& when,
                         std::string* error) {
    // A failed insert is the last statement: CommitOrRollback rolls it back
    // and says why.
    static_cast<void>(AddQueueRow(db, t_id, kPriorityQueueTime));
    if (auto message = db.CommitOrRollback()) {
        if (error) *error = *message;
        return false;
    }
    // After the commit: reading the row's phrase yields.
    Log_Module::add_log(&host_, PriorityQueuedLine(name, when, language()), 0, t_id);
    return true;
}

void Engine::Stop(const std::string& title, int32_t t_id, const std::shared_ptr<rb::REALSQLDatabase>& db,
                  const std::function<void(Writes)>& write) {
    // The moment the user pressed Stop, not the end of the killed run's
    // unwinding, which may take a while.
    const std::string now = rb::Date().SQLDateTime();
    try {
        queueThread_.Kill();
        std::string line;
        const LanguageChoice lang = language();
        std::optional<std::string> phrase;
        if (lang.file) phrase = ReadLanguageSection(lang.file, lang.select, "9");
        if (phrase)
            line = title + " " + *phrase + " " + now;
        else
            line = title + " terminated by use at " + now;
        host_.TaskEnds();
        Writes writes = [this, line, t_id, db](bool closing) {
            Log_Module::add_log(&host_, line, -1, t_id);
            if (db) {
                db->SQLExecute("delete from task_queue where mode='RUN'");
                if (auto message = db->CommitOrRollback(); message && !closing) host_.ShowNotice(*message, true);
            }
        };
        if (write)
            write(std::move(writes));
        else
            writes(false);
    } catch (const rb::ThreadAlreadyRunningException&) {
        host_.ShowNotice("Exception!", true);
    }
}

}  // namespace backup
