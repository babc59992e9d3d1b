#pragma once
#include "rbframework/folderitem.h"

#include <string>

namespace rb {

// The modal folder chooser, through the dialog service.
class SelectFolderDialog {
public:
    std::string ActionButtonCaption = "Choose";
    std::string PromptText;
    std::string Title;
    FolderItemPtr InitialDirectory;
    // The chosen folder, nullptr when cancelled. Also kept in Result.
    FolderItemPtr ShowModal();
    FolderItemPtr Result;
};

} // namespace rb
