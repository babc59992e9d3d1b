#pragma once
// The copy engine tests' fixture: one copy run as the queue thread runs it,
// a run as an ordinary user, the temporary files left in a folder.
#include "engine_entries.h"
#include "engine_fixture.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace enginetest {

class EngineCopyTest : public EngineTest {
protected:
    // Runs one copy as the queue thread would: a run of its own, whose
    // counters are engine().counts() afterwards.
    void copy(const fs::path& src, const fs::path& dst, const std::optional<rb::Date>& since,
              const std::string& excludes = "") {
        CopyFileorFolder(engine(), rb::GetFolderItem(src.string()), rb::GetFolderItem(dst.string()), 7, since, excludes);
    }
    std::vector<std::string> taskLines() { return messages("where t_id=7 or t_id=0 and err_code=-1"); }
    // Runs fn as an ordinary user: in a child process that drops to the
    // unprivileged user id 65534 when the test runs as root (as CI does), so
    // that permission bits hold. The tree under the application folder is
    // handed to that user first. The child's counters come back as
    // "copied skipped failed".
    std::string asOrdinaryUser(const std::function<void()>& fn) {
        auto counters = [this] {
            return std::to_string(engine().counts().file_count) + " " + std::to_string(engine().counts().skipped_count) + " " +
                   std::to_string(engine().counts().failed_count);
        };
        if (geteuid() != 0) {
            fn();
            return counters();
        }
        const uid_t nobody = 65534;
        db();  // the test's connection exists before the tree changes hands
        for (auto& e : fs::recursive_directory_iterator(appDir)) EXPECT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
        EXPECT_EQ(::chown(appDir.c_str(), nobody, nobody), 0);
        int fds[2];
        if (::pipe(fds) != 0) return "pipe failed";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
            fn();
            const std::string out = counters();
            (void)!::write(fds[1], out.data(), out.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string out;
        char buf[256];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
        return out;
    }
    std::vector<std::string> tempFiles(const fs::path& folder) {
        std::vector<std::string> v;
        for (auto& e : fs::directory_iterator(folder))
            if (e.path().filename().string().find(".pellora-") != std::string::npos) v.push_back(e.path().string());
        return v;
    }
};

}  // namespace enginetest
