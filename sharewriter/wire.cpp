/*
 * Turns Records into framed bytes and back. Encode writes a type-specific payload through Out into
 * a scratch string, checks its size, then appends the five-byte header and the payload to the
 * caller's buffer. Reader::Next collects fed bytes, reads each header, and passes every complete
 * payload to DecodePayload. DecodePayload reads the fields with the bounds-checked In cursor, in
 * the order Encode wrote them, so the two switches must change together.
 */
#include "sharewriter/wire.h"

#include <cstring>

namespace backup::sharewire {

namespace {

// Appends little-endian integers and length-prefixed strings to a borrowed string, which must
// outlive the writer. Only str can fail, so callers chain its result into ok.
class Out {
public:
    explicit Out(std::string& s) : s_(s) {}
    void u8(uint8_t v) { s_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) s_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    bool str(const std::string& v) {
        // A string is refused before anything is written, so a failure leaves no stray length in
        // the payload.
        if (v.size() > kMaxString || v.find('\0') != std::string::npos) return false;
        u32(static_cast<uint32_t>(v.size()));
        s_.append(v);
        return true;
    }

private:
    std::string& s_;
};

// Reads the same encoding from a view. at_ never passes p_.size(), so p_.size() - at_ cannot wrap,
// and each check compares against the bytes still unread.
class In {
public:
    explicit In(std::string_view p) : p_(p) {}
    bool u8(uint8_t& v) {
        if (p_.size() - at_ < 1) return false;
        v = static_cast<uint8_t>(p_[at_++]);
        return true;
    }
    bool u32(uint32_t& v) {
        if (p_.size() - at_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p_[at_ + i])) << (8 * i);
        at_ += 4;
        return true;
    }
    bool u64(uint64_t& v) {
        if (p_.size() - at_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(p_[at_ + i])) << (8 * i);
        at_ += 8;
        return true;
    }
    bool i64(int64_t& v) {
        uint64_t u;
        if (!u64(u)) return false;
        v = static_cast<int64_t>(u);
        return true;
    }
    bool i32(int32_t& v) {
        uint32_t u;
        if (!u32(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool str(std::string& v) {
        uint32_t n;
        // The length is checked against both kMaxString and the bytes left before copying, so a
        // length claiming more than the record holds fails without reading out of range.
        if (!u32(n) || n > kMaxString || p_.size() - at_ < n) return false;
        v.assign(p_.data() + at_, n);
        at_ += n;
        // A NUL still consumes the string's bytes but fails the read, which makes the whole record
        // bad.
        return v.find('\0') == std::string::npos;
    }
    bool end() const { return at_ == p_.size(); }
    std::size_t left() const { return p_.size() - at_; }

private:
    std::string_view p_;
    std::size_t at_ = 0;
};

// An entry name must be one path component: "", ".", ".." and any name with a '/' are refused on
// both encode and decode.
bool validEntryName(const std::string& n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

}  // namespace

bool Encode(const Record& r, std::string& out) {
    std::string payload;
    Out o(payload);
    bool ok = true;
    switch (r.type) {
    case Type::Hello:
        o.u32(r.version);
        // The comma expression writes port between server and share, matching the decoder's field
        // order, and leaves ok to the string writes. After a string fails, the later strings are
        // skipped, but the payload is discarded anyway.
        ok = o.str(r.server) && (o.u32(r.port), true) && o.str(r.share) && o.str(r.workgroup) && o.str(r.user) &&
             o.str(r.password);
        o.u32(r.timeoutMs);
        break;
    case Type::Job:
        o.u64(r.id);
        ok = o.str(r.source) && o.str(r.dest);
        o.u64(r.size);
        o.u64(static_cast<uint64_t>(r.mtimeSec));
        o.u32(r.mtimeNsec);
        o.u64(static_cast<uint64_t>(r.ctimeSec));
        o.u32(r.ctimeNsec);
        o.u64(r.dev);
        o.u64(r.ino);
        o.u8(static_cast<uint8_t>(r.part));
        o.u64(r.offset);
        o.u64(r.length);
        ok = ok && o.str(r.temp);
        o.u32(r.flags);
        ok = ok && o.str(r.avoid);
        break;
    case Type::Cancel:
        o.u64(r.id);
        break;
    case Type::Tidy:
    case Type::MakeFolder:
    case Type::Stat:
    case Type::List:
    case Type::Restore:
        o.u64(r.id);
        ok = o.str(r.dest);
        break;
    case Type::Aside:
        o.u64(r.id);
        ok = o.str(r.temp);
        break;
    case Type::Ready:
        o.u32(r.version);
        o.u32(static_cast<uint32_t>(r.error));
        break;
    case Type::Progress:
        o.u64(r.id);
        o.u64(r.bytes);
        break;
    case Type::Result:
        o.u64(r.id);
        o.u8(static_cast<uint8_t>(r.outcome));
        o.u32(static_cast<uint32_t>(r.error));
        o.u64(r.bytes);
        o.u8(static_cast<uint8_t>((r.exists ? 1 : 0) | (r.folder ? 2 : 0) | (r.made ? 4 : 0)));
        o.u64(r.size);
        o.u64(static_cast<uint64_t>(r.mtimeSec));
        o.u32(r.mtimeNsec);
        o.u64(r.fileId);
        ok = o.str(r.name);
        break;
    case Type::Entries:
        o.u64(r.id);
        o.u32(static_cast<uint32_t>(r.entries.size()));
        for (const auto& e : r.entries) {
            // A bad name fails the whole record, and out is untouched because only the local
            // payload has been written so far.
            if (!validEntryName(e.name)) return false;
            ok = ok && o.str(e.name);
            o.u8(e.folder ? 1 : 0);
            o.u64(e.size);
            o.u64(static_cast<uint64_t>(e.mtimeSec));
            o.u32(e.mtimeNsec);
            o.u64(e.fileId);
            // Checked after each entry, so an oversized list stops early instead of encoding every
            // entry first.
            if (payload.size() > kMaxRecord) return false;
        }
        break;
    case Type::Launch:
        o.u32(r.version);
        o.u64(r.id);
        break;
    case Type::Launched:
        o.u64(r.id);
        o.u32(static_cast<uint32_t>(r.error));
        o.u32(r.pid);
        break;
    default:
        ok = false;
    }
    // The header goes out only once the payload is complete and within kMaxRecord, so any failure
    // leaves out as it was.
    if (!ok || payload.size() > kMaxRecord) return false;
    Out h(out);
    h.u8(static_cast<uint8_t>(r.type));
    h.u32(static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return true;
}

bool DecodePayload(Type type, std::string_view payload, Record& r) {
    In in(payload);
    // Reset first, so fields a type does not carry keep their defaults rather than values left
    // from an earlier record.
    r = Record{};
    r.type = type;
    bool ok = false;
    switch (type) {
    case Type::Hello:
        ok = in.u32(r.version) && in.str(r.server) && in.u32(r.port) && in.str(r.share) && in.str(r.workgroup) &&
             in.str(r.user) && in.str(r.password) && in.u32(r.timeoutMs);
        break;
    case Type::Job:
    {
        uint8_t part = 0;
        // The part byte is range-checked against Drop, the last Part value (3), before the cast.
        ok = in.u64(r.id) && in.str(r.source) && in.str(r.dest) && in.u64(r.size) && in.i64(r.mtimeSec) &&
             in.u32(r.mtimeNsec) && in.i64(r.ctimeSec) && in.u32(r.ctimeNsec) && in.u64(r.dev) && in.u64(r.ino) && in.u8(part) &&
             part <= static_cast<uint8_t>(Part::Drop) && in.u64(r.offset) && in.u64(r.length) && in.str(r.temp) &&
             in.u32(r.flags) && in.str(r.avoid);
        r.part = static_cast<Part>(part);
        break;
    }
    case Type::Cancel:
        ok = in.u64(r.id);
        break;
    case Type::Tidy:
    case Type::MakeFolder:
    case Type::Stat:
    case Type::List:
    case Type::Restore:
        ok = in.u64(r.id) && in.str(r.dest);
        break;
    case Type::Aside:
        ok = in.u64(r.id) && in.str(r.temp);
        break;
    case Type::Ready:
        ok = in.u32(r.version) && in.i32(r.error);
        break;
    case Type::Progress:
        ok = in.u64(r.id) && in.u64(r.bytes);
        break;
    case Type::Result: {
        uint8_t o = 0;
        uint8_t flags = 0;
        // Result flags pack exists, folder and made into bits 1, 2 and 4; any value above 7 sets
        // an unknown bit and is refused.
        ok = in.u64(r.id) && in.u8(o) && o <= static_cast<uint8_t>(Outcome::Unavailable) && in.i32(r.error) &&
             in.u64(r.bytes) && in.u8(flags) && flags <= 7 && in.u64(r.size) && in.i64(r.mtimeSec) &&
             in.u32(r.mtimeNsec) && in.u64(r.fileId) && in.str(r.name);
        r.outcome = static_cast<Outcome>(o);
        r.exists = flags & 1;
        r.folder = flags & 2;
        r.made = flags & 4;
        break;
    }
    case Type::Entries: {
        uint32_t count = 0;
        // An entry with an empty name takes 33 bytes (4+0+1+8+8+4+8), the least any entry can
        // take. With 330 bytes left, count may be at most 10, and a larger count is refused before
        // reserve can allocate for it.
        ok = in.u64(r.id) && in.u32(count) && count <= in.left() / EncodedSize(Entry{});
        if (ok) r.entries.reserve(count);
        for (uint32_t i = 0; ok && i < count; ++i) {
            Entry e;
            uint8_t folder = 0;
            ok = in.str(e.name) && validEntryName(e.name) && in.u8(folder) && folder <= 1 && in.u64(e.size) &&
                 in.i64(e.mtimeSec) && in.u32(e.mtimeNsec) && in.u64(e.fileId);
            e.folder = folder;
            if (ok) r.entries.push_back(std::move(e));
        }
        break;
    }
    case Type::Launch:
        ok = in.u32(r.version) && in.u64(r.id);
        break;
    case Type::Launched:
        ok = in.u64(r.id) && in.i32(r.error) && in.u32(r.pid);
        break;
    default:
        return false;
    }
    // in.end() rejects a payload that still has bytes after its last field.
    return ok && in.end();
}

Reader::Status Reader::Next(Record& out) {
    if (bad_) return Status::Bad;
    // The header is five bytes: the type byte, then the payload length as a little-endian value in
    // bytes 1 to 4.
    const std::size_t avail = buf_.size() - pos_;
    if (avail < kHeader) return Status::Need;
    const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + pos_);
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(p[1 + i]) << (8 * i);
    // An oversized length is refused from the header alone, before waiting for its payload. From
    // then on, bad_ makes every call return Bad.
    if (len > kMaxRecord) {
        bad_ = true;
        return Status::Bad;
    }
    if (avail < kHeader + len) return Status::Need;
    // The type byte is cast without a check; DecodePayload's default case rejects any value with
    // no matching Type.
    const Type type = static_cast<Type>(p[0]);
    if (!DecodePayload(type, std::string_view(buf_.data() + pos_ + kHeader, len), out)) {
        bad_ = true;
        return Status::Bad;
    }
    // pos_ only advances past a record that decoded, so on Need a partial record stays buffered
    // until the next Feed.
    pos_ += kHeader + len;
    // Drop what was read once it is a good part of the buffer.
    if (pos_ > 64 * 1024 && pos_ * 2 > buf_.size()) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    return Status::Got;
}

}  // namespace backup::sharewire
