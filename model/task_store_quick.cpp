// The task store's quick backup slots 1 to 3: which slot is free, and a
// quick run stored with its queue row in one transaction.
#include "model/task_store.h"

#include "engine/engine.h"
#include "rbframework/database.h"

#include <utility>

// ---------------------------------------------------------------- quick slots

bool TaskStore::SlotWaiting(int slot) {
    if (!EnsureOpen()) return true;
    auto rs = db_->SQLSelect("select count(*) from task_queue where t_id=?", {slot});
    // A queue that cannot be read is taken as waiting: nothing is replaced.
    if (!rs || rs->EOF()) return true;
    return rs->IdxField(1).IntegerValue() > 0;
}

int TaskStore::TakeFreeSlot(int& counter) {
    auto next = [](int c) {
        const int n = c + 1;
        return n > 3 || n < 1 ? 1 : n;
    };
    int slot = next(counter - 1);
    for (int i = 0; i < 3; ++i, slot = next(slot)) {
        if (!SlotWaiting(slot)) {
            counter = slot;
            return slot;
        }
    }
    return 0;
}

bool TaskStore::storeQuickRunNow(int slot, const std::string& stamp, const std::string& src, const std::string& dst,
                                 std::string* error) {
    if (!EnsureOpen()) {
        if (error) *error = "database is not connected";
        return false;
    }
    rb::REALSQLDatabase& db = *db_;
    auto fail = [&] {
        if (error) *error = db.ErrorMessage();
        db.Rollback();
        return false;
    };
    db.SQLExecute("delete from task where t_id=?", {slot});
    if (db.Error()) return fail();
    db.SQLExecute(
        "insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,last_state,incr,QB) "
        "values (?,?,?,?,?,?,'New','False','False')",
        {slot, stamp, src, dst, stamp, stamp});
    if (db.Error()) return fail();
    // The queue row, the commit and the "priority queued" row.
    if (!engine_().QueueRunNow(db, slot, stamp, stamp, error)) return false;
    tell([slot](TaskObserver& o) { o.TaskSaved(slot); });
    return true;
}

void TaskStore::StoreQuickRun(int slot, const std::string& stamp, const std::string& src, const std::string& dst,
                              Queued then) {
    inOrder([this, slot, stamp, src, dst, then = std::move(then)](bool closing) {
        std::string error;
        const bool stored = storeQuickRunNow(slot, stamp, src, dst, &error);
        if (!closing && then) then(stored, error);
    });
}
