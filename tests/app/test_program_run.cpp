// A program run is its application object: what the windows share lives in
// it and goes with it, so a new object starts with nothing of an earlier run
// (the tests rely on it to stand alone in one process).
#include "app/app_quorin.h"
#include "tests/support/task_store_access.h"
#include "engine/language.h"
#include "windows/editor/add_modify.h"
#include "windows/home/wizard.h"
#include "windows/quick/quickbackup2.h"
#include "windows/tasks/main_backup.h"
#include "tests/support/harness.h"

#include <memory>

namespace {

class ProgramRun : public rbtest::AppTest {};

TEST_F(ProgramRun, ANewApplicationObjectKeepsNothingOfTheLastOne) {
    {
        const auto first = std::make_unique<App_QUORIN>();
        App().home().Default_IP = "10.0.0.9";
        App().home().wizardOpen = true;
        rbtest::setLanguage(App().tasks(), rb::GetFolderItem("en.txt"));
        first->shared<win::Wizard::Shared>().lock_com = 2;
        first->shared<win::main_backup::Shared>().initialing = false;
        App().shared<win::QuickBackup2::Shared>().Next_t_id_seeded = true;
        Device d;
        d.HostName = "nas";
        d.MAC = "00-00-00-00-00-01";
        first->devices().Add(d);
        first->devices().Choose(0);
        first->destination_selection().Select(0);
        ASSERT_EQ(first->devices().choice().HostName, "nas");
        rbtest::closeAllWindows();
    }
    const auto second = std::make_unique<App_QUORIN>();
    EXPECT_EQ(App().home().Default_IP, "");
    EXPECT_EQ(App().home().Default_Folder, "NAS_Public");
    EXPECT_FALSE(App().home().wizardOpen);
    EXPECT_EQ(App().tasks().Language().file, nullptr);
    EXPECT_EQ(second->shared<win::Wizard::Shared>().lock_com, 0);
    EXPECT_TRUE(second->shared<win::main_backup::Shared>().initialing);
    EXPECT_FALSE(second->shared<win::QuickBackup2::Shared>().Next_t_id_seeded);
    EXPECT_EQ(rbtest::storeDb(App().tasks()), nullptr);
    EXPECT_TRUE(second->devices().devices().empty());
    EXPECT_EQ(second->devices().choice().HostName, "");
    EXPECT_EQ(second->destination_selection().Selected(), -1);
    rbtest::closeAllWindows();
}

}  // namespace
