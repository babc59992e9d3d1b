#pragma once
// File streams: text in and out, binary, and the large-file block stream.
#include "rbframework/encoding.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// The streams and record sets of the framework have a member named EOF, so
// the C library's EOF macro gives way to a constant of the same value:
// `getc(f) == EOF` still compiles and means the same.
#ifdef EOF
#undef EOF
inline constexpr int EOF = -1;
#endif

namespace rb {

class FolderItem;
class MemoryBlock;
using FolderItemPtr = std::shared_ptr<FolderItem>;

// Reads a text file line by line. Lines end at LF, CR LF or CR; the line end
// is not returned. Bytes are converted to UTF-8 from Encoding_ (None and
// UTF8 pass the bytes through).
class TextInputStream {
public:
    explicit TextInputStream(std::FILE* f);
    // Over text already read (a file read within limits, see boundedtext.h).
    explicit TextInputStream(std::string bytes);
    ~TextInputStream();
    TextInputStream(const TextInputStream&) = delete;
    TextInputStream& operator=(const TextInputStream&) = delete;

    std::string ReadLine();
    std::string ReadAll();
    bool EOF() const;
    Encoding Encoding_ = Encoding::None;
    void SetEncoding(Encoding e) { Encoding_ = e; }
    void Close();

private:
    int getByte();
    int peekByte() const;
    std::string convert(const std::string& bytes) const;
    std::FILE* f_ = nullptr;
    bool inMemory_ = false;
    std::string mem_;
    std::size_t pos_ = 0;
};

// Writes a text file; WriteLine adds LF. ok() turns false after any failed
// write and after a failed Close.
class TextOutputStream {
public:
    explicit TextOutputStream(std::FILE* f);
    ~TextOutputStream();
    TextOutputStream(const TextOutputStream&) = delete;
    TextOutputStream& operator=(const TextOutputStream&) = delete;

    void WriteLine(const std::string& s);
    void Write(const std::string& s);
    void Close();
    bool ok() const { return ok_; }

    // Opens a file for appending (created when missing); nullptr on failure.
    static std::unique_ptr<TextOutputStream> Append(const FolderItemPtr& f);

private:
    std::FILE* f_ = nullptr;
    bool ok_ = true;
};

class BinaryStream {
public:
    explicit BinaryStream(std::FILE* f);
    ~BinaryStream();
    BinaryStream(const BinaryStream&) = delete;
    BinaryStream& operator=(const BinaryStream&) = delete;

    std::string Read(std::size_t n);
    void Write(const std::string& s);
    int64_t Length() const;
    int64_t Position() const;
    void Position(int64_t p);
    bool EOF() const;
    void Close();
    // 0, or the errno of the last failure.
    int LastError() const { return err_; }

private:
    std::FILE* f_ = nullptr;
    int err_ = 0;
};

// A stream for large files that reads and writes whole blocks through a
// buffer that the caller owns. Position and length are doubles.
class LongBinaryStream {
public:
    ~LongBinaryStream();
    LongBinaryStream(const LongBinaryStream&) = delete;
    LongBinaryStream& operator=(const LongBinaryStream&) = delete;

    // Opens f for reading, or (write) creates/truncates it for writing.
    // Returns a stream even when opening failed, so that its LastError can be
    // read; nullptr only when f is null.
    static std::unique_ptr<LongBinaryStream> Open(const FolderItemPtr& f, bool write);

    // Reads up to n bytes (at most mb.Size()) into the start of mb; returns
    // the count read.
    std::size_t ReadBlock(MemoryBlock& mb, std::size_t n);
    std::size_t ReadBlock(MemoryBlock& mb);
    // Writes the first n bytes of mb (at most mb.Size()); returns the count written.
    std::size_t WriteBlock(const MemoryBlock& mb, std::size_t n);
    bool EOF() const;
    int LastError() const { return err_; }  // 0 = no error, else errno
    double Length() const;
    double Position() const { return static_cast<double>(pos_); }
    // Flushes and closes; a failure shows in LastError.
    void Close();

private:
    LongBinaryStream() = default;
    int fd_ = -1;
    bool write_ = false;
    bool eof_ = false;
    int err_ = 0;
    int64_t pos_ = 0;
};

} // namespace rb
