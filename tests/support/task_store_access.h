#pragma once
// What the tests see of the task store beyond the windows: its connection,
// to look at the file and to hold or break it, and its writes as calls that
// give their outcome at once (no deletion under way: they are made now).
#include "model/task_store.h"
#include "rbframework/database.h"

#include <memory>
#include <optional>
#include <utility>
#include <string>

struct TaskStoreTestAccess {
    static const std::shared_ptr<rb::REALSQLDatabase>& db(const TaskStore& s) { return s.db(); }
    static void setLanguage(TaskStore& s, backup::LanguageChoice lang) { s.language_ = std::move(lang); }
};

namespace rbtest {

inline const std::shared_ptr<rb::REALSQLDatabase>& storeDb(const TaskStore& s) { return TaskStoreTestAccess::db(s); }

// The language in force set as a choice would leave it, with any file (not
// only those of the language folder), neither stored nor announced.
inline void setLanguage(TaskStore& s, rb::FolderItemPtr file, int select = 0) {
    TaskStoreTestAccess::setLanguage(s, {std::move(file), select});
}

// A save made at once: the task's id, or nullopt with *error. nullopt with
// "not made" when the store queued it (a deletion under way).
inline std::optional<int32_t> saveNow(TaskStore& s, const TaskEdit& e, std::string* error) {
    bool made = false;
    std::optional<int32_t> id;
    s.SaveTask(e, [&](const std::optional<int32_t>& saved, const std::string& text) {
        made = true;
        id = saved;
        if (error) *error = text;
    });
    if (!made && error) *error = "not made";
    return id;
}

}  // namespace rbtest
