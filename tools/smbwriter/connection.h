#pragma once
// A helper's one connection to the device's share: its login and settings,
// the SMB library's context, and what the helper's decisions found out
// about the server on it (how it treats names, the folder it last listed).
// One object for the helper's life, passed to whatever asks the server.
#include "sharewriter/wire.h"

#include <libsmbclient.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace smbwriter {

namespace sw = backup::sharewire;

// One folder as the server lists it, by file id and by name.
struct Listing {
    std::string folder;
    bool valid = false;
    std::unordered_map<uint64_t, std::vector<std::string>> byId;
    std::unordered_map<std::string, std::vector<uint64_t>> byName;

    const std::vector<uint64_t>& under(const std::string& n) const;
    const std::vector<std::string>& namesOf(uint64_t id) const;
    // Whether the server lists an 8.3 name holding '~' here, other than
    // the program's own.
    bool holdsShortNames() const;
    bool of(const std::string& f) const { return valid && folder == f; }
};

// How the server treats names, answered about a job's own temporary file
// once per connection: whether a name in another letter case reaches a file
// (it folds case), and whether it lists a file whose name it cannot show
// under an 8.3 name of its own that reaches the file (it resolves 8.3
// names). Until it answered, both are assumed.
struct ServerNames {
    bool foldsKnown = false;
    bool folds = true;
    bool aliasesKnown = false;
    bool resolvesAliases = true;
};

class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects with the Hello's login and settings and makes the context
    // the library's default: 0 or the errno.
    int Connect(const sw::Record& hello);
    // A new context of the library with this connection's settings (a
    // connection of its own once it is used); nullptr with errno set.
    SMBCCTX* NewContext();
    // The URL of a path of the share.
    std::string Url(const std::string& relative) const;
    uint64_t RandomSuffix() { return rng_(); }
    // Lists a folder of the share into the kept listing: 0 or the errno (a
    // folder not made yet is listed as holding nothing).
    int Relist(const std::string& folder);

    // What the decisions found on this connection.
    ServerNames names;
    Listing listing;  // the last listing, kept between jobs: a run's targets were mostly there before it

private:
    static void authData(SMBCCTX* ctx, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw,
                         int pwlen);

    std::string user_, password_, workgroup_;
    std::string base_;  // smb://server[:port]/share/
    uint32_t timeoutMs_ = 0, port_ = 0;
    std::mt19937_64 rng_{std::random_device{}()};
};

// A name the program gives its own files and folders beside the targets.
bool OursName(const std::string& n);

// Lists folder into l: 0 or the errno.
int ListFolder(const Connection& c, const std::string& folder, Listing& l);

}  // namespace smbwriter
