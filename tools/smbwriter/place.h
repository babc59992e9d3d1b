#pragma once
// The helper's decision: where a job's file may go under its name on the
// share, and putting it there. The server decides which file a name is, by
// what a name reaches (its file id) and by what it lists under that name;
// the caller's listing, where the job carries what it showed, spares the
// questions it already answered. What a decision found lives in the
// connection (connection.h) and in the job (Job below), never elsewhere.
#include "connection.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace smbwriter {

// What a job tells the pool while it runs (the protocol loop's side).
class JobChannel {
public:
    virtual ~JobChannel() = default;
    // True when the pool asked to cancel job id (or to quit).
    virtual bool Cancelled(uint64_t id) = 0;
    virtual void Send(const sw::Record& r) = 0;
};

// One job of the pool, from its record to its result: where its file goes,
// and what its way found.
struct Job {
    Job(Connection& c, JobChannel& ch, const sw::Record& r);

    Connection& conn;
    JobChannel& channel;
    const sw::Record& rec;
    std::string folder, name;  // of rec.dest (folder "" for the share's root)

    // Sent with the result: with EEXIST the server's id of the other file
    // its name would reach and the name the server lists that one under
    // (never the job's own name: empty when the server lists it under no
    // other); else, with kReportFileId, the id of the file the name holds
    // as its own (the one put in place, or the one left there by a failure).
    uint64_t fileId = 0;
    std::string otherName;

    bool cancelled() { return channel.Cancelled(rec.id); }
    // Tells the pool that the name's old file stands aside under `path` (a
    // path of the share), or with "" that it no longer does: the pool puts
    // back an old file a job left aside (a helper that ended, a link cut).
    void noteAside(const std::string& path);
};

// Gives the file at fileUrl the source's access and modification dates (by
// path: the library sets no date through an open file).
void SetDates(const std::string& fileUrl, const struct stat& st);

// Whether the job's name can take its file, asked before anything is
// written: 0, EEXIST when the server resolves the name to another file or
// lists another file under it (or to one of the job's avoid ids), EISDIR
// for a folder, or the server's errno.
int CheckName(Job& j);

// Puts the complete temporary file at tmpPath (a path of the share in the
// job's folder, given the source's dates and checked against the source)
// in place under the job's name, as the job's flags and the server's
// answers allow (place.cpp). The temporary file is gone either way. 0 or
// the errno (EISDIR: the name holds a folder, EEXIST: it is another
// file's, ECANCELED).
int PlaceFile(Job& j, const std::string& tmpPath);

// The leftover rule's question for an aside file: what `name` of `folder`
// holds now. Missing: nothing answers to it (the aside file may go back);
// Own: a file the server holds under it as its own (the aside file may go);
// Other: the name reaches another file (an alias of one), or the server
// could not be asked (the aside file stays).
enum class NameHolds { Missing, Own, Other };
NameHolds WhatNameHolds(Connection& c, const std::string& folder, const std::string& name);

// The leftover rule for one aside file (asidePath, a path of the share
// whose old file is `name` of `folder`): back under its name when nothing
// answers to it, removed when the name holds a file of its own, kept while
// the name is another's. True when it went back.
bool SettleAside(Connection& c, const std::string& folder, const std::string& asidePath, const std::string& name);

}  // namespace smbwriter
