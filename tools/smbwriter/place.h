#pragma once
// How a helper of the share writer puts a file in place under its name, and
// how it tells which file a name of the share is: the server decides, by
// what a name reaches (its file id) and by what it lists under that name.
#include "sharewriter/wire.h"

#include <libsmbclient.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace smbwriter {

namespace sw = backup::sharewire;

// Of the helper's main part.
std::string url(const std::string& relative);
uint64_t randomSuffix();
bool cancelled(uint64_t id);
bool sameSource(const struct stat& st, const sw::Record& job);
// A new context of the library with the connection's settings (not the
// one the helper uses); nullptr with errno set.
SMBCCTX* NewContext();

// What the job in hand found out, sent with its result: with EEXIST the
// server's id of the other file its name would reach and the name the
// server lists that one under (never the job's own name: empty when the
// server lists it under no other); else, with kReportFileId, the id of the
// file the name holds as its own (the one put in place, or the one left
// there by a failure).
struct Found {
    uint64_t fileId = 0;
    std::string otherName;
};
extern Found g_found;

// Gives the file at fileUrl the source's access and modification dates (by
// path: the library sets no date through an open file).
void SetDates(const std::string& fileUrl, const struct stat& st);

// Whether the name `name` of `folder` (share paths) can take the job's
// file, asked before anything is written: 0, EEXIST when the server
// resolves the name to another file or lists another file under it (or to
// one of the job's avoid ids), EISDIR for a folder, or the server's errno.
int CheckName(const sw::Record& job, const std::string& folder, const std::string& name);

// Puts the complete temporary file at tmpPath (a path of the share in
// `folder`) in place under folder/name: the source's dates, the source
// checked once more, the name checked, and the file renamed there only while
// the name reaches nothing (an old file of the name's own is moved aside
// first and removed after). (A new file in a folder the run made goes
// straight under its name instead: main.cpp's writeNew.) Afterwards the server must hold the
// file under that name; where it does not (the name is another file's
// too), what the job made is undone. An 8.3 name that reaches a file the
// server may show under it for another name fails with EEXIST (place.cpp).
// The temporary file is gone either way. 0 or the errno (ESTALE: the source
// changed, EISDIR: the name holds a folder, EEXIST: it is another file's).
int PlaceFile(const sw::Record& job, int in, const struct stat& st, const std::string& tmpPath,
              const std::string& folder, const std::string& name);

// The leftover rule's question for an aside file: what `name` of `folder`
// holds now. Missing: nothing answers to it (the aside file may go back);
// Own: a file the server holds under it as its own (the aside file may go);
// Other: the name reaches another file (an alias of one), or the server
// could not be asked (the aside file stays).
enum class NameHolds { Missing, Own, Other };
NameHolds WhatNameHolds(const std::string& folder, const std::string& name);

// Renames fromUrl onto folder/name only while that name reaches nothing (an
// 8.3 name on a connection of its own, see place.cpp): 0 or the errno
// (EEXIST when it reaches a file).
int RenameOnto(const std::string& fromUrl, const std::string& folder, const std::string& name);

}  // namespace smbwriter
