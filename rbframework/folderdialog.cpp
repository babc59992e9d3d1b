/*
 * Asks the dialog service for a folder and keeps the answer only when its path names a directory.
 */
#include "rbframework/folderdialog.h"

#include "rbframework/dialogs.h"

namespace rb {

FolderItemPtr SelectFolderDialog::ShowModal() {
    DialogRecord r;
    r.kind = "SelectFolder";
    r.title = Title;
    r.message = PromptText;
    r.buttons = {ActionButtonCaption, "Cancel"};
    DialogAnswer a = Dialogs::show(r);
    // Reset before the check, so a cancelled answer or a path that is not a folder leaves nullptr.
    Result = nullptr;
    if (!a.path.empty()) {
        auto f = std::make_shared<FolderItem>(a.path);
        if (f->Directory()) Result = f;
    }
    return Result;
}

} // namespace rb
