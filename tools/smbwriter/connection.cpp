#include "connection.h"

#include "sharewriter/share_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace smbwriter {

namespace {

// The guest's login, as the SMB tools make one: a user the server does not
// know, with the empty password given as its NT hash (MD4 of UTF-16LE).
constexpr const char* kGuestUser = "guest";
constexpr const char* kEmptyPasswordHash = "31D6CFE0D16AE931B73C59D7E0C089C0";

}  // namespace

const std::vector<uint64_t>& Listing::under(const std::string& n) const {
    static const std::vector<uint64_t> none;
    const auto it = byName.find(n);
    return it == byName.end() ? none : it->second;
}

const std::vector<std::string>& Listing::namesOf(uint64_t id) const {
    static const std::vector<std::string> none;
    const auto it = byId.find(id);
    return it == byId.end() ? none : it->second;
}

bool Listing::holdsShortNames() const {
    return std::any_of(byName.begin(), byName.end(),
                       [](const auto& e) { return sw::MayBeShortName(e.first) && !OursName(e.first); });
}

bool OursName(const std::string& n) {
    return sw::IsTemporaryFileName(n) || sw::AsideTarget(n) || sw::IsAsideFolderName(n) || sw::IsProbeFolderName(n);
}

void Connection::authData(SMBCCTX* ctx, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                          int pwlen) {
    const auto* c = static_cast<const Connection*>(smbc_getOptionUserData(ctx));
    auto put = [](char* dst, int len, const std::string& v) {
        if (len <= 0) return;
        const std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(len - 1));
        std::memcpy(dst, v.data(), n);
        dst[n] = '\0';
    };
    if (!c) return;
    if (!c->workgroup_.empty()) put(wg, wglen, c->workgroup_);
    if (c->user_.empty()) {
        // A guest login, as the SMB tools make one: a user the server does
        // not know, with the empty password (given as its NT hash, the only
        // form in which the library sends a user with no password). The
        // server maps it to its guest account, whose files it may write; a
        // login with no user at all is an anonymous one, which a guest
        // share lets make a folder but not write into it. A server that
        // maps no unknown user to guest refuses this login, and the library
        // then logs in anonymously.
        put(un, unlen, kGuestUser);
        put(pw, pwlen, kEmptyPasswordHash);
        return;
    }
    put(un, unlen, c->user_);
    put(pw, pwlen, c->password_);
}

SMBCCTX* Connection::NewContext() {
    SMBCCTX* ctx = smbc_new_context();
    if (!ctx) {
        errno = ENOMEM;
        return nullptr;
    }
    smbc_setDebug(ctx, 0);
    smbc_setOptionDebugToStderr(ctx, 1);
    smbc_setOptionUserData(ctx, this);
    smbc_setFunctionAuthDataWithContext(ctx, authData);
    smbc_setOptionUseKerberos(ctx, 0);
    smbc_setOptionFallbackAfterKerberos(ctx, 1);
    smbc_setOptionUseCCache(ctx, 0);
    smbc_setOptionProtocols(ctx, "SMB2_02", "SMB3");
    // The guest's password is given as its hash (authData).
    if (user_.empty()) smbc_setOptionUseNTHash(ctx, 1);
    // Above the pool's stall bound: whether a slow request hangs is for the
    // pool to judge by the progress it sees.
    if (timeoutMs_) smbc_setTimeout(ctx, static_cast<int>(std::min<uint32_t>(timeoutMs_, 3600000)));
    if (port_) smbc_setPort(ctx, static_cast<uint16_t>(port_));
    if (!smbc_init_context(ctx)) {
        const int e = errno ? errno : EIO;
        smbc_free_context(ctx, 0);
        errno = e;
        return nullptr;
    }
    return ctx;
}

int Connection::Connect(const sw::Record& hello) {
    if (hello.server.empty() || hello.share.empty() || hello.server.find_first_of("/@:\\ ") != std::string::npos ||
        hello.share.find_first_of("/\\") != std::string::npos)
        return EINVAL;
    user_ = hello.user;
    password_ = hello.password;
    workgroup_ = hello.workgroup;
    timeoutMs_ = hello.timeoutMs;
    port_ = hello.port;
    rng_.seed(std::random_device{}() ^ (static_cast<uint64_t>(::getpid()) << 32));
    SMBCCTX* ctx = NewContext();
    if (!ctx) return errno ? errno : EIO;
    smbc_set_context(ctx);
    base_ = "smb://" + hello.server + "/" + sw::UrlEncodePath(hello.share) + "/";
    const int d = smbc_opendir(base_.c_str());
    if (d < 0) return errno ? errno : EIO;
    smbc_closedir(d);
    return 0;
}

std::string Connection::Url(const std::string& relative) const { return base_ + sw::UrlEncodePath(relative); }

int Connection::Relist(const std::string& folder) { return ListFolder(*this, folder, listing); }

int ListFolder(const Connection& c, const std::string& folder, Listing& l) {
    l.valid = false;
    l.folder = folder;
    l.byId.clear();
    l.byName.clear();
    const int d = smbc_opendir(c.Url(folder).c_str());
    if (d < 0) {
        const int e = errno ? errno : EIO;
        l.valid = e == ENOENT;  // a folder not made yet holds nothing
        return l.valid ? 0 : e;
    }
    struct stat st {};
    errno = 0;
    while (const struct libsmb_file_info* f = smbc_readdirplus2(d, &st)) {
        if (f->name) {
            const std::string n(f->name);
            if (n != "." && n != "..") {
                l.byId[static_cast<uint64_t>(st.st_ino)].push_back(n);
                l.byName[n].push_back(static_cast<uint64_t>(st.st_ino));
            }
        }
        errno = 0;
    }
    const int err = errno;
    smbc_closedir(d);
    if (err && err != ENOENT) return err;
    l.valid = true;
    return 0;
}

}  // namespace smbwriter
