/*
 * Implements four file streams: text input (from a stdio file or an in-memory string), text
 * output, buffered binary through stdio, and a block stream over a raw descriptor. Each stream
 * closes its handle in its destructor through Close, which nulls the handle (or sets -1) so a
 * second call does nothing. Failures are recorded rather than thrown: TextOutputStream clears ok_,
 * and BinaryStream and LongBinaryStream keep an errno in err_. LongBinaryStream counts its own
 * position in pos_ from the bytes each read or write moved.
 */
#include "rbframework/streams.h"

#include "rbframework/folderitem.h"
#include "rbframework/memoryblock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace rb {

// ---- TextInputStream ----

TextInputStream::TextInputStream(std::FILE* f) : f_(f) {}
// An in-memory stream reads mem_ from pos_ and leaves f_ null, so Close has no file to close.
TextInputStream::TextInputStream(std::string bytes) : inMemory_(true), mem_(std::move(bytes)) {}
TextInputStream::~TextInputStream() { Close(); }

void TextInputStream::Close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    if (inMemory_) {
        mem_.clear();
        pos_ = 0;
    }
}

int TextInputStream::getByte() {
    // The byte is cast to unsigned char, so a 0xFF byte returns 255 and only the end returns -1.
    if (inMemory_) return pos_ < mem_.size() ? static_cast<unsigned char>(mem_[pos_++]) : -1;
    return f_ ? std::getc(f_) : -1;
}

int TextInputStream::peekByte() const {
    if (inMemory_) return pos_ < mem_.size() ? static_cast<unsigned char>(mem_[pos_]) : -1;
    if (!f_) return -1;
    // The byte is read and pushed back with ungetc, so the file position is unchanged and the
    // method can stay const.
    int c = std::getc(f_);
    if (c != -1) std::ungetc(c, f_);
    return c;
}

bool TextInputStream::EOF() const { return peekByte() == -1; }

std::string TextInputStream::convert(const std::string& bytes) const {
    return ConvertToUTF8(bytes, Encoding_);
}

std::string TextInputStream::ReadLine() {
    std::string line;
    for (;;) {
        int c = getByte();
        if (c == -1) break;
        if (c == '\n') break;
        // CR LF is consumed as one line end: "a\r\nb" yields "a" and then "b"; a lone CR also ends
        // the line.
        if (c == '\r') {
            if (peekByte() == '\n') getByte();
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    // Only the bytes of the line, without its end, are converted.
    return convert(line);
}

std::string TextInputStream::ReadAll() {
    std::string all;
    if (inMemory_) {
        all = mem_.substr(pos_);
        pos_ = mem_.size();
        // The rest of the text is converted in one piece, so a multibyte character never falls
        // across two separate conversions.
        return convert(all);
    }
    if (!f_) return all;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) all.append(buf, n);
    return convert(all);
}

// ---- TextOutputStream ----

TextOutputStream::TextOutputStream(std::FILE* f) : f_(f) {}
TextOutputStream::~TextOutputStream() { Close(); }

void TextOutputStream::Write(const std::string& s) {
    if (!f_) {
        ok_ = false;
        return;
    }
    // An empty string writes nothing; a short write clears ok_, and ok_ is never set true again.
    if (!s.empty() && std::fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
}

void TextOutputStream::WriteLine(const std::string& s) { Write(s + "\n"); }

void TextOutputStream::Close() {
    if (!f_) return;
    if (std::fclose(f_) != 0) ok_ = false;
    f_ = nullptr;
}

std::unique_ptr<TextOutputStream> TextOutputStream::Append(const FolderItemPtr& f) {
    if (!f) return nullptr;
    return f->AppendToTextFile();
}

// ---- BinaryStream ----

BinaryStream::BinaryStream(std::FILE* f) : f_(f) {}
BinaryStream::~BinaryStream() { Close(); }

std::string BinaryStream::Read(std::size_t n) {
    std::string out;
    if (!f_) return out;
    out.resize(n);
    std::size_t got = std::fread(out.data(), 1, n, f_);
    // A short read without ferror is the plain end of the file and leaves err_ alone; errno may be
    // 0, so EIO stands in then.
    if (got < n && std::ferror(f_)) err_ = errno ? errno : EIO;
    out.resize(got);
    return out;
}

void BinaryStream::Write(const std::string& s) {
    if (!f_) return;
    if (std::fwrite(s.data(), 1, s.size(), f_) != s.size()) err_ = errno ? errno : EIO;
}

int64_t BinaryStream::Length() const {
    if (!f_) return 0;
    // Flushing first lets fstat count the bytes still held in the stdio buffer.
    std::fflush(f_);
    struct stat st {};
    if (fstat(fileno(f_), &st) != 0) return 0;
    return st.st_size;
}

int64_t BinaryStream::Position() const { return f_ ? static_cast<int64_t>(ftello(f_)) : 0; }

void BinaryStream::Position(int64_t p) {
    // A negative position is clamped to 0.
    if (f_ && fseeko(f_, static_cast<off_t>(p < 0 ? 0 : p), SEEK_SET) != 0) err_ = errno;
}

bool BinaryStream::EOF() const { return !f_ || Position() >= Length(); }

void BinaryStream::Close() {
    if (!f_) return;
    if (std::fclose(f_) != 0) err_ = errno ? errno : EIO;
    f_ = nullptr;
}

// ---- LongBinaryStream ----

LongBinaryStream::~LongBinaryStream() { Close(); }

std::unique_ptr<LongBinaryStream> LongBinaryStream::Open(const FolderItemPtr& f, bool write) {
    if (!f) return nullptr;
    std::unique_ptr<LongBinaryStream> s(new LongBinaryStream());
    s->write_ = write;
    int flags = write ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
    s->fd_ = ::open(f->path().c_str(), flags | O_CLOEXEC, 0644);
    // A failed open still returns the stream, with err_ set and eof_ true, so reads return 0 at
    // once.
    if (s->fd_ < 0) {
        s->err_ = errno;
        s->eof_ = true;
    }
    return s;
}

std::size_t LongBinaryStream::ReadBlock(MemoryBlock& mb) { return ReadBlock(mb, mb.Size()); }

std::size_t LongBinaryStream::ReadBlock(MemoryBlock& mb, std::size_t n) {
    // Reading a stream opened for writing reports end rather than an error.
    if (fd_ < 0 || write_) {
        eof_ = true;
        return 0;
    }
    if (n > mb.Size()) n = mb.Size();
    std::size_t got = 0;
    // read may return fewer bytes than asked, so the loop goes on until n bytes or the end; EINTR
    // retries.
    while (got < n) {
        ssize_t r = ::read(fd_, mb.data() + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            eof_ = true;  // a failing file ends the stream rather than loop
            break;
        }
        if (r == 0) {
            eof_ = true;
            break;
        }
        got += static_cast<std::size_t>(r);
    }
    // Bytes read before a failure are still counted in pos_.
    pos_ += static_cast<int64_t>(got);
    return got;
}

std::size_t LongBinaryStream::WriteBlock(const MemoryBlock& mb, std::size_t n) {
    if (fd_ < 0 || !write_) {
        if (!err_) err_ = EBADF;
        return 0;
    }
    if (n > mb.Size()) n = mb.Size();
    std::size_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fd_, mb.data() + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            err_ = errno;
            break;
        }
        // A write of 0 bytes is treated as EIO so the loop cannot spin forever.
        if (r == 0) {
            err_ = EIO;
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    pos_ += static_cast<int64_t>(done);
    return done;
}

bool LongBinaryStream::EOF() const {
    if (fd_ < 0 || eof_) return true;
    if (write_) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0) return true;
    // pos_ is compared with the file's current size, so data appended by others after opening is
    // still readable.
    return pos_ >= st.st_size;
}

double LongBinaryStream::Length() const {
    if (fd_ < 0) return 0;
    struct stat st {};
    if (fstat(fd_, &st) != 0) return 0;
    return static_cast<double>(st.st_size);
}

void LongBinaryStream::Close() {
    if (fd_ < 0) return;
    // A delayed write error (a full disk on a network share) shows at fsync or close.
    if (write_ && ::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS && !err_) err_ = errno;
    // The first error recorded wins: a close failure does not replace an earlier one.
    if (::close(fd_) != 0 && !err_) err_ = errno;
    fd_ = -1;
}

} // namespace rb
