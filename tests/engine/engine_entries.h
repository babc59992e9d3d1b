#pragma once
// The copy engine entered directly, as the tests do: a copy of a folder or a
// file as a run of its own (the engine's counters are its counters
// afterwards), without a task or a queue row. The program starts every run
// from the queue; these entries let a test look at one copy alone.
#include "engine/engine.h"
#include "engine/run.h"

#include <optional>
#include <string>

namespace backup {

class EngineTestAccess {
public:
    static void CopyFileorFolder(Engine& e, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                 int32_t t_id, const std::optional<rb::Date>& since, const std::string& excludes) {
        Run::Given given;
        given.excludes = excludes;
        given.language = e.language();
        Run run(e.host_, e.shares_, t_id, std::move(given));
        Engine::InRun in(e, run);
        run.Copy(source, dest, since);
    }
    // A file's copy on its own counts nothing: the last run's counters stay.
    // single: as a source that is a single file, else as a file met in a
    // source folder.
    static FileResult CopyOneFile(Engine& e, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                                  int32_t t_id, const std::optional<rb::Date>& since, bool single) {
        if (!source || !dest) return FileResult::Failed();
        Run::Given given;
        given.language = e.language();
        Run run(e.host_, e.shares_, t_id, std::move(given));
        run.Start(dest, since, false);
        return single ? run.CopySingleFile(source, dest, since) : run.CopyFolderFile(source, dest, since);
    }
};

}  // namespace backup

namespace enginetest {

// Copies source into dest as one run of its own for t_id: a folder as
// dest/<its name> with its tree, a file as dest/<its name>; full when since
// is empty, else only what changed since then; leaving out the extensions
// of `excludes`.
inline void CopyFileorFolder(backup::Engine& e, const rb::FolderItemPtr& source, const rb::FolderItemPtr& dest,
                             int32_t t_id, const std::optional<rb::Date>& since, const std::string& excludes = "") {
    backup::EngineTestAccess::CopyFileorFolder(e, source, dest, t_id, since, excludes);
}
// The copy of a source that is a single file.
inline backup::FileResult CopySingleFile(backup::Engine& e, const rb::FolderItemPtr& source,
                                         const rb::FolderItemPtr& dest, int32_t t_id,
                                         const std::optional<rb::Date>& since) {
    return backup::EngineTestAccess::CopyOneFile(e, source, dest, t_id, since, true);
}
// The copy of one file met in a source folder.
inline backup::FileResult CopyFolderFile(backup::Engine& e, const rb::FolderItemPtr& source,
                                         const rb::FolderItemPtr& dest, int32_t t_id,
                                         const std::optional<rb::Date>& since) {
    return backup::EngineTestAccess::CopyOneFile(e, source, dest, t_id, since, false);
}

}  // namespace enginetest
