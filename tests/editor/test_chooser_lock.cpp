// The real folder chooser, listing the application folder beside the open
// task database: closing any descriptor of a file drops every POSIX lock the
// process holds on it, so a chooser that reads the files it lists would let
// another process take the database for unused and remove its write-ahead
// log under the program.
#include "tests/editor/editor_fixture.h"
#include "tests/support/task_store_access.h"

#include "rbframework/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QProcess>
#include <QTimer>

#include <cstdlib>

namespace editortest {
namespace {

// Runs the build's SQL tool (tests/support/sqltool) on the database in
// another process; returns what it printed, its lines joined by commas.
std::string otherProcess(const QStringList& args, const std::string& dbPath) {
    QStringList all = args;
    all.insert(all.size() - 1, QString::fromStdString(dbPath));
    QProcess p;
    p.start(QStringLiteral(PELLORA_TEST_SQL), all);
    // The end of the process is the state waited for; its limit only bounds
    // a failure.
    EXPECT_TRUE(p.waitForFinished(rbtest::eventuallyMs()));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed().replace('\n', ',').toStdString();
}

// Tries a write lock over the whole file, as a process that wants the
// database for itself does, then reads through SQLite and closes.
const QStringList kProbe = {"--lock", "select count(*) from task"};
const QStringList kNames = {"select t_name from task order by t_id"};

class ChooserLock : public EditorTest {
protected:
    void SetUp() override {
        EditorTest::SetUp();
        home = dir("home");
        const char* old = std::getenv("HOME");
        oldHome = old ? old : "";
        hadHome = old != nullptr;
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        rb::Dialogs::setRealDialogs(false);
        if (hadHome) setenv("HOME", oldHome.c_str(), 1);
        else unsetenv("HOME");
        EditorTest::TearDown();
    }
    void insertTask(int id, const std::string& name) {
        auto& c = *rbtest::storeDb(App().tasks());
        c.SQLExecute(
            "insert into task(t_id,t_name,t_src,t_dst,create_time,modify_time,Last_state,excluded_extensions,incr,QB) "
            "values(?,?,'/a','/b','2020-01-01 00:00:00','2020-01-01 00:00:00','New','','False','False')",
            {id, name});
        ASSERT_FALSE(c.Error()) << c.ErrorMessage();
        c.Commit();
        ASSERT_FALSE(c.Error()) << c.ErrorMessage();
    }
    fs::path home;
    std::string oldHome;
    bool hadHome = false;
};

TEST_F(ChooserLock, TheRealChooserOnTheApplicationFolderKeepsTheDatabaseLocked) {
    window();
    ASSERT_TRUE(rbtest::storeDb(App().tasks()));
    const std::string dbPath = appFile(kTaskDatabaseName);
    for (int i = 0; i < 20; ++i) write(appDir / ("file" + std::to_string(i) + ".dat"), "data");
    insertTask(1, "before");
    // The program's connection holds the database: no one else may have it.
    ASSERT_EQ(otherProcess(kProbe, dbPath), "held 1");

    auto& e = openAdd();
    rb::Dialogs::setResponder(nullptr);
    rb::Dialogs::setRealDialogs(true);

    // The user's part: look at the chooser, go to the application folder,
    // wait until it is listed, choose it.
    QString title, accept, start;
    bool listed = false;
    int polls = 0, ticks = 0;
    QTimer user;
    QObject::connect(&user, &QTimer::timeout, [&] {
        ++ticks;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dlg = qobject_cast<QFileDialog*>(w);
            if (!dlg || !dlg->isVisible()) continue;
            if (ticks > 3000 * rbtest::timeFactor()) {  // never listed in a minute: give up rather than hang
                static_cast<QDialog*>(dlg)->reject();
                user.stop();
                return;
            }
            if (start.isEmpty()) {
                title = dlg->windowTitle();
                accept = dlg->labelText(QFileDialog::Accept);
                start = dlg->directory().absolutePath();
                auto* model = dlg->findChild<QFileSystemModel*>();
                ASSERT_NE(model, nullptr);
                QObject::connect(model, &QFileSystemModel::directoryLoaded, dlg, [&](const QString& path) {
                    if (fs::path(path.toStdString()) == appDir) listed = true;
                });
                dlg->setDirectory(QString::fromStdString(appDir.string()));
                return;
            }
            // Listed, and the view drawn with its icons, before it is chosen.
            if (listed && ++polls > 5) {
                dlg->grab();
                static_cast<QDialog*>(dlg)->accept();  // the chooser's action button
                user.stop();
            }
        }
    });
    user.start(20);
    e.browse_BTN1.Push();
    user.stop();
    rb::Dialogs::setRealDialogs(false);

    EXPECT_EQ(title.toStdString(), "Please select the source directory");
    EXPECT_EQ(accept.toStdString(), "Select");
    EXPECT_EQ(fs::path(start.toStdString()), home);  // no folder of its own: the user's home
    EXPECT_TRUE(listed);
    EXPECT_EQ(fs::path(e.src_field.Text()), appDir);
    e.Cancel_BTN.Push();

    // Still held after the chooser, and another process that opened the
    // database and closed it again left the log of the program's writes.
    EXPECT_EQ(otherProcess(kProbe, dbPath), "held 1");
    insertTask(2, "after");
    EXPECT_EQ(otherProcess(kNames, dbPath), "before,after");
}

}  // namespace
}  // namespace editortest
