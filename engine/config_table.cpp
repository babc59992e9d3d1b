#include "engine/config_table.h"

#include "rbframework/database.h"
#include "rbframework/dialogs.h"

#include <optional>

namespace backup {

namespace {

constexpr int kNoSuchTable = 1;  // the engine's code for a missing table, among others

// Commits the statement just run, or rolls it back and shows its error.
bool settle(rb::REALSQLDatabase& db) {
    if (!db.Error()) {
        db.Commit();
        return true;
    }
    const std::string error = db.ErrorMessage();
    db.Rollback();
    rb::MsgBox(error);
    return false;
}

// The d_val of the key's last row; nullopt when there is none; "NIL" in
// *failed when the select failed for another reason than a missing table.
std::optional<std::string> lastValue(rb::REALSQLDatabase& db, const std::string& key, bool* failed) {
    *failed = false;
    auto select = [&] { return db.SQLSelect("select d_val from Config where d_key=?", {key}); };
    rb::RecordSetPtr rs = select();
    if (db.Error() && db.ErrorCode() == kNoSuchTable) {
        db.Rollback();
        db.SQLExecute("create table Config(d_key string, d_val string)");
        if (!settle(db)) {
            *failed = true;
            return std::nullopt;
        }
        rs = select();
    }
    if (db.Error() || !rs) {
        db.Rollback();
        *failed = true;
        return std::nullopt;
    }
    std::optional<std::string> value;
    for (; !rs->EOF(); rs->MoveNext()) value = rs->IdxField(1).StringValue();
    return value;
}

bool insertKey(rb::REALSQLDatabase& db, const std::string& key, const std::string& value) {
    db.SQLExecute("insert into Config(d_key,d_val) values(?,?)", {key, value});
    return settle(db);
}

}  // namespace

std::string GetConfig(rb::REALSQLDatabase& db, const std::string& key, const std::string& defaultValue) {
    bool failed = false;
    std::optional<std::string> value = lastValue(db, key, &failed);
    if (failed) return "NIL";
    if (value) return *value;
    insertKey(db, key, defaultValue);
    return defaultValue;
}

void UpdateConfig(rb::REALSQLDatabase& db, const std::string& key, const std::string& value) {
    bool failed = false;
    std::optional<std::string> current = lastValue(db, key, &failed);
    if (failed) return;
    if (!current && !insertKey(db, key, value)) return;
    db.SQLExecute("update Config set d_val=? where d_key=?", {value, key});
    settle(db);
}

}  // namespace backup
