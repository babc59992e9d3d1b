/*
 * Reads the kernel's mount table in mountinfo form and answers questions about volumes mounted
 * under a volumes folder. ParseMountInfo turns text into MountEntry records. ReadMountTable feeds
 * it the size-bounded contents of /proc/self/mountinfo, or of the file named by PELLORA_MOUNTINFO.
 * FindMount, SourceName, IsShareMount and CheckVolume then query that table. The volumes folder
 * comes from the volumes_folder setting or the home folder, and its resolved real path is cached
 * for each configured value under a mutex.
 */
#include "rbframework/mounttable.h"

#include "rbframework/boundedtext.h"
#include "rbframework/settings.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

namespace rb {

namespace {

// Decodes backslash escapes of exactly three octal digits: the four characters \040 give
// 0*64+4*8+0 = 32, a space. The first digit is limited to 0 to 3 so the value fits in a byte; any
// other backslash is copied as it is.
std::string unescapeField(const std::string& s) {
    std::string o;
    o.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // i + 3 < size makes sure three characters follow the backslash before they are read.
        if (s[i] == '\\' && i + 3 < s.size()) {
            const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                o.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
                i += 3;
                continue;
            }
        }
        o.push_back(s[i]);
    }
    return o;
}

// Splits on the space character only: runs of spaces collapse, no empty fields are produced, and
// tabs stay inside fields.
std::vector<std::string> splitBlanks(const std::string& line) {
    std::vector<std::string> f;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t b = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > b) f.push_back(line.substr(b, i - b));
    }
    return f;
}

// Stops at one character, so "/" stays the root instead of becoming empty.
std::string withoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

} // namespace

std::vector<MountEntry> ParseMountInfo(const std::string& text) {
    std::vector<MountEntry> table;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::vector<std::string> f = splitBlanks(text.substr(pos, end - pos));
        pos = end + 1;
        // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
        if (f.size() < 9) continue;
        // The optional fields start at index 6, so the search for the lone dash separator begins
        // there.
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        // Fstype and source must both follow the dash: with 9 fields and the dash at 6, index 8 is
        // below 9, so the line is kept.
        if (dash + 2 >= f.size()) continue;
        MountEntry e;
        e.mountPoint = unescapeField(f[4]);
        e.fsType = unescapeField(f[dash + 1]);
        e.source = unescapeField(f[dash + 2]);
        // Only absolute mount points are kept, checked after unescaping.
        if (e.mountPoint.empty() || e.mountPoint[0] != '/') continue;
        table.push_back(std::move(e));
    }
    return table;
}

std::vector<MountEntry> ReadMountTable() {
    const char* alt = std::getenv("PELLORA_MOUNTINFO");
    // A table past these limits (a machine with a hundred thousand mounts,
    // or a file in its place that never ends) counts as no table: nothing is
    // then taken for mounted, so nothing is written into a folder that is not.
    const BoundedText text = ReadBoundedText(alt && *alt ? alt : "/proc/self/mountinfo", {16u << 20, 64u << 10});
    // A failed or oversized read gives an empty table.
    if (!text.ok()) return {};
    return ParseMountInfo(text.bytes);
}

namespace {

// The volumes folder as set: the setting, or ~/Volumes.
std::string volumesFolderAsSet() {
    std::string v = Setting("volumes_folder", "");
    // An empty or relative setting is ignored in favour of the home folder's Volumes.
    if (v.empty() || v[0] != '/') {
        std::string home;
        // HOME counts only when it is absolute; otherwise the password database is asked, and /tmp
        // is the last resort.
        if (const char* h = std::getenv("HOME"); h && *h == '/') home = h;
        else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
        if (home.empty()) home = "/tmp";
        v = withoutTrailingSlash(home) + "/Volumes";
    }
    return withoutTrailingSlash(v);
}

// The real form of a folder as set, resolved once for each value.
std::string resolvedOnce(const std::string& asSet) {
    static std::mutex m;
    static std::map<std::string, std::string> known;
    std::lock_guard<std::mutex> lock(m);
    auto it = known.find(asSet);
    if (it != known.end()) return it->second;
    std::error_code ec;
    // weakly_canonical resolves symbolic links in the existing part of the path. On an error or a
    // non-absolute result, the value as set is used.
    std::string real = std::filesystem::weakly_canonical(std::filesystem::path(asSet), ec).string();
    if (ec || real.empty() || real[0] != '/') real = asSet;
    real = withoutTrailingSlash(real);
    // Each distinct value is resolved once and kept for the rest of the process.
    known.emplace(asSet, real);
    return real;
}

} // namespace

std::string VolumesFolder() { return resolvedOnce(volumesFolderAsSet()); }

std::string RealVolumesPath(const std::string& path) {
    const std::string asSet = volumesFolderAsSet();
    // Matches whole path components: with /home/a/Volumes set, /home/a/VolumesX is returned
    // unchanged, while /home/a/Volumes/x becomes the real folder followed by /x.
    if (path.compare(0, asSet.size(), asSet) != 0 || (path.size() > asSet.size() && path[asSet.size()] != '/'))
        return path;
    return resolvedOnce(asSet) + path.substr(asSet.size());
}

std::optional<MountEntry> FindMount(const std::vector<MountEntry>& table, const std::string& path) {
    const std::string p = withoutTrailingSlash(path);
    std::optional<MountEntry> found;
    for (const MountEntry& e : table)
        if (e.mountPoint == p) found = e;
    return found;
}

// Takes the last path component of the source: //h/share/ gives share, and a source without any
// slash is returned whole.
std::string SourceName(const std::string& source) {
    const std::string s = withoutTrailingSlash(source);
    const std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool IsShareMount(const MountEntry& e) {
    const std::string& t = e.fsType;
    // Any fuse. subtype counts as a share kind along with the SMB types.
    const bool smbKind = t == "cifs" || t == "smb3" || t == "smbfs" || t.compare(0, 5, "fuse.") == 0;
    if (!smbKind || e.source.size() < 5 || e.source.compare(0, 2, "//") != 0) return false;
    // The host must be non-empty and a share name must follow: //hh/s passes, while //hh/ fails
    // because nothing follows the slash at 4.
    const std::size_t slash = e.source.find('/', 2);
    // A host, then a share name.
    return slash != std::string::npos && slash > 2 && slash + 1 < e.source.size();
}

// volumeRoot is set when folder is itself a mount point. count is the number of share mounts below
// the volumes folder whose source ends in /name. For example, folder mounted from //h1/photos
// gives the name photos, and share mounts under the volumes folder from //h1/photos and
// //h2/photos give count 2.
VolumeCheck CheckVolume(const std::vector<MountEntry>& table, const std::string& folder,
                        const std::string& volumesFolder) {
    VolumeCheck r;
    const std::optional<MountEntry> m = FindMount(table, folder);
    if (!m) return r;
    r.volumeRoot = true;
    r.name = SourceName(m->source);
    // A source that leaves no name stops before counting, leaving count at zero.
    if (r.name.empty()) return r;
    const std::string under = withoutTrailingSlash(volumesFolder) + "/";
    const std::string tail = "/" + r.name;
    for (const MountEntry& e : table) {
        // Skips the volumes folder itself and anything outside it; mounts nested deeper below it
        // still count.
        if (e.mountPoint.compare(0, under.size(), under) != 0 || e.mountPoint.size() == under.size()) continue;
        if (!IsShareMount(e)) continue;
        // The suffix includes the slash, so //h/myphotos does not count for the name photos.
        if (e.source.size() >= tail.size() &&
            e.source.compare(e.source.size() - tail.size(), tail.size(), tail) == 0)
            ++r.count;
    }
    return r;
}

} // namespace rb
