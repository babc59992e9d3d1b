#pragma once
// The records between the share writer's pool and its helper processes.
//
// Each record is one byte of type, four bytes of payload length (little
// endian) and the payload: fixed-size integers (little endian) and strings
// as a four-byte length and their bytes. Both sides read what the other
// sends as outside input: a record longer than kMaxRecord, a string that
// runs past its record, a field left over or a NUL inside a string makes
// the stream bad, and the reader drops the peer. This file knows nothing of
// SMB or of the program's framework, so the helper builds it alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace backup::sharewire {

// The records' version. Hello and Ready carry it first, so a pool and a
// helper of different builds find out at the handshake, before a job: the
// helper refuses a Hello of another version (Ready with EPROTO) and the
// pool one whose Ready gives another. Raise it with every change of a
// record's fields or of what a flag lets the helper do.
constexpr uint32_t kVersion = 9;

enum class Type : uint8_t {
    // pool -> helper
    Hello = 1,   // version, server, port, share, workgroup, user, password, timeout
    Job = 2,     // id, source, dest, size, mtime, ctime, dev, ino, part, offset, length, temp, flags, avoid
    Cancel = 3,  // id
    // (4 is not used: a helper ends when its socket closes, or killed by pid)
    Tidy = 5,    // id, dest (a folder on the share)
    // Calls on the share's folders, each answered by one Result: dest is a
    // path on the share ("" for its root).
    MakeFolder = 6,  // id, dest: made when missing (its parent must exist)
    Stat = 7,        // id, dest: what stands there
    List = 8,        // id, dest: the folder's entries, in Entries records before the Result
    Restore = 9,     // id, dest: an aside file a job left, settled by the leftover rule
    // helper -> pool
    Ready = 16,     // version, error (0: connected)
    Progress = 17,  // id, bytes
    // id, outcome, error, bytes, flags (exists, folder), size, mtime,
    // fileId, name. For a List, bytes is the number of entries sent before
    // it.
    Result = 18,
    Entries = 19,   // id, count, count x (name, flags (folder), size, mtime, fileId)
    // id, temp: the job's old file stands aside under the path `temp` (a
    // path of the share) for the moment of the swap; "" once it does not.
    Aside = 20,
    // The launcher (tools/smbwriter/launcher.cpp): a helper whose first
    // record is a Launch becomes the launcher, and answers Launched (id 0,
    // its own pid). Every later Launch comes with a socket (SCM_RIGHTS): the
    // launcher forks a helper with it as its fd 3, and answers Launched with
    // the new helper's pid and a pidfd of it (SCM_RIGHTS), or an error.
    Launch = 21,    // pool -> launcher: version, id
    Launched = 22,  // launcher -> pool: id, error, pid
};

// What a job does with its file. A large file is written in ranges by
// several helpers into one temporary file that the pool names, then put in
// place by one of them (Commit), or removed after a failure (Drop).
enum class Part : uint8_t {
    Whole = 0,  // the whole file, under the temporary name `temp` (the pool's; the helper picks one where it is empty)
    Range = 1,  // bytes [offset, offset + length) into `temp`
    Commit = 2, // `temp`, complete, checked and renamed to dest
    Drop = 3,   // `temp` removed
};

// How a job ended.
enum class Outcome : uint8_t {
    Done = 0,
    Failed = 1,     // error holds the errno
    Cancelled = 2,  // ECANCELED
    Stale = 3,      // the source changed (ESTALE)
    Stalled = 4,    // no progress within the bound; the helper was killed (ETIMEDOUT)
    Unavailable = 5,
};

// Job flags.
constexpr uint32_t kReportFileId = 1;
// The run made the job's folder (it was missing) and writes no other file
// under a name that meets this one: nothing of anyone else's was there for
// the name to reach. With this flag or the next, a whole file is renamed
// onto its name without the name being asked first (else it goes the
// careful way, the name asked).
constexpr uint32_t kInFolderMade = 2;
// The caller's listing of the job's folder, taken in its run, showed
// nothing under the job's name, nor under a name the server may fold onto
// it.
constexpr uint32_t kNameAbsent = 4;
// The caller's listing of the job's folder shows the job's share name just
// as it is written: the file under it is the name's own (the caller checked
// that no other file of its run claims it, and that the name can be no
// alias the server made for another name there), and it is replaced as any
// other name's, an 8.3 name included.
constexpr uint32_t kNameListed = 8;

constexpr std::size_t kHeader = 5;
constexpr std::size_t kMaxRecord = 64 * 1024;
constexpr std::size_t kMaxString = 16 * 1024;

// A helper reports a file's progress at least every kProgressStep bytes
// (after each write of that size), and the pool's stall rule counts progress
// in such steps.
constexpr uint64_t kProgressStep = uint64_t(1) << 20;

// One entry of a folder as the server lists it. A name is never empty, ".",
// ".." or holds a '/': such an entry makes the stream bad.
struct Entry {
    std::string name;
    bool folder = false;
    uint64_t size = 0;
    int64_t mtimeSec = 0;
    uint32_t mtimeNsec = 0;
    uint64_t fileId = 0;  // the server's id of the file or folder
};
// Bytes an entry takes in an Entries record, and what the record takes
// besides its entries.
constexpr std::size_t kEntriesHead = 8 + 4;
inline std::size_t EncodedSize(const Entry& e) { return 4 + e.name.size() + 1 + 8 + 8 + 4 + 8; }

// Every field a record can carry; a type uses the ones listed above.
struct Record {
    Type type = Type::Hello;
    uint64_t id = 0;
    uint32_t version = kVersion;  // Hello, Ready
    // Hello
    std::string server, share, workgroup, user, password;
    uint32_t port = 0;
    uint32_t timeoutMs = 0;  // the SMB library's time-out for one request (0: its own)
    // Job / Tidy
    std::string source, dest;
    Part part = Part::Whole;
    uint64_t offset = 0, length = 0;
    std::string temp;  // a file name in dest's folder (Range, Commit, Drop)
    uint64_t size = 0;
    int64_t mtimeSec = 0, ctimeSec = 0;
    uint32_t mtimeNsec = 0, ctimeNsec = 0;
    uint64_t dev = 0, ino = 0;  // the source's file as it was checked
    // Job: kReportFileId and the ids of files on the share that the target
    // must not be (decimal, comma-separated: files of the same run under
    // other names, which the server may reach by this name too).
    uint32_t flags = 0;
    std::string avoid;
    // Ready / Progress / Result
    Outcome outcome = Outcome::Done;
    int32_t error = 0;
    uint64_t bytes = 0;
    // Result of a Stat or MakeFolder (size and mtime above: a Stat's file);
    // made: the MakeFolder made the folder (nothing stood there before).
    bool exists = false, folder = false, made = false;
    // Result of a Stat: fileId, the server's id of what stands there.
    // Result of a job: with EEXIST the server's id of the other file the
    // name reaches or lists (0: not known) and a name the server lists that
    // one under, never the job's own; otherwise, with kReportFileId, the id
    // of the file the name holds as its own (put in place, or left there by
    // a failure; 0: none).
    uint64_t fileId = 0;
    std::string name;
    // Entries
    std::vector<Entry> entries;
    // Launched: the helper the launcher forked (or the launcher itself).
    uint32_t pid = 0;
};

// Appends the record to out. False (out unchanged) when a string is longer
// than kMaxString or holds a NUL, or the record would exceed kMaxRecord.
bool Encode(const Record& r, std::string& out);

// Splits a byte stream into records.
class Reader {
public:
    enum class Status { Need, Got, Bad };
    void Feed(const char* data, std::size_t n) { buf_.append(data, n); }
    // The next whole record; Need when more bytes must come first, Bad (for
    // good) when the stream is malformed.
    Status Next(Record& out);
    std::size_t Buffered() const { return buf_.size() - pos_; }

private:
    std::string buf_;
    std::size_t pos_ = 0;
    bool bad_ = false;
};

// Decodes one record's payload. False when it does not match its type.
bool DecodePayload(Type type, std::string_view payload, Record& out);

// The helper's one argument when it is started as the launcher (Launch).
constexpr const char* kLauncherArgument = "--launcher";

}  // namespace backup::sharewire
