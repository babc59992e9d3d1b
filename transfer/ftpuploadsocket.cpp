#include "transfer/ftpuploadsocket.h"

#include "rbframework/thread.h"
#include "transfer/transferlog.h"
#include "rbframework/textcase.h"

#include <QChar>

#include <algorithm>
#include <cctype>

namespace {

} // namespace

std::string FTPStoredName(const std::string& itemName) {
    const auto us = itemName.find('_');
    if (us == std::string::npos || us == 0) return itemName;
    return itemName.substr(0, us);
}

std::string FTPPortLine(const std::string& localIP, int port) {
    std::string s = localIP;
    std::replace(s.begin(), s.end(), '.', ',');
    return s + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

int FTPReplyCode(const std::string& line) {
    // The first field is the text before the first blank; only its leading
    // decimal digits count, leading zeros included. A number too large for
    // any code stays at 999999999.
    constexpr int kMaxCode = 999999999;
    int code = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (!std::isdigit(c)) break;
        code = code > (kMaxCode - (c - '0')) / 10 ? kMaxCode : code * 10 + (c - '0');
    }
    return code;
}

bool FTPTakeLine(std::string& buffer, const std::string& eol, std::string& line) {
    if (eol.empty()) return false;
    const auto pos = buffer.find(eol);
    if (pos == std::string::npos) return false;
    line.assign(buffer, 0, pos);
    buffer.erase(0, pos + eol.size());
    return true;
}

bool FTPIsContinuation(const std::string& line) {
    return (!line.empty() && line[0] == ' ') || (line.size() >= 4 && line[3] == '-');
}

// ---------------------------------------------------------------------------

FTPUploadSocket::FTPUploadSocket(rb::Window* owner) : rb::TCPSocket(owner) {
    DataSock = std::make_unique<FTPDataSocket>(this);
    Timeout = std::make_unique<FTPTimeoutTimer>(this, 50000);
    gCurFile = 0;
    DataPort = 12345;
    CRLF = "\r\n";
}

FTPUploadSocket::~FTPUploadSocket() {
    running_ = false;
    *alive_ = false;
}

void FTPUploadSocket::Start() {
    if (Starting) Starting();
    // A new upload owes nothing to the last one: no connection, no stage, no
    // reply text left over.
    rb::TCPSocket::Close();
    DataSock->Shutdown();
    Stage.clear();
    Buffer.clear();
    ++session_;
    running_ = true;
    succeeded_ = false;
    lastMessage_.clear();
    Timeout->Mode(rb::Timer::ModeMultiple);
    Timeout->Reset();
    if (Files.empty()) {
        Finished("Error: No files specified");
        return;
    }
    gCurFile = 0;
    CallStatusChange("Connecting");
    Connect();
}

void FTPUploadSocket::Stop() {
    CallStatusChange("User cancelled");
    end(false, true, "");
}

void FTPUploadSocket::ClearFiles() { Files.clear(); }

void FTPUploadSocket::Finished() { end(true, false, ""); }

void FTPUploadSocket::Finished(const std::string& message) { end(false, false, message); }

void FTPUploadSocket::end(bool success, bool cancelled, const std::string& message) {
    const bool failed = !success && !cancelled;
    const std::string shown = scrub(message);
    if (running_ || failed) {
        // The outcome is settled before anyone hears of the end.
        succeeded_ = success && running_;
        lastMessage_ = failed ? shown : std::string();
    }
    running_ = false;
    // Both connections and the timer go first, so a handler of Done or Error
    // may start the next upload at once.
    rb::TCPSocket::Close();
    DataSock->Shutdown();
    Timeout->Mode(rb::Timer::ModeOff);
    CallStatusChange("Idle");
    if (Done) Done();
    if (failed && Error) Error(shown);
}

void FTPUploadSocket::CallProgress(int percent) {
    if (Progress) Progress(percent);
}

void FTPUploadSocket::CallStatusChange(const std::string& text) {
    if (StatusChange) StatusChange(text);
}

void FTPUploadSocket::CallTimeout() {
    if (!running_) return;
    Finished("Connection Timeout");
}

void FTPUploadSocket::ResetTimer() {
    if (running_) Timeout->Reset();
}

namespace {
constexpr char32_t kNotUTF8 = 0xFFFFFFFF;

// The UTF-8 character that starts at i; kNotUTF8 where the bytes are none.
char32_t charAt(const std::string& s, std::size_t i, std::size_t* length = nullptr) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xC2 && b < 0xE0 ? 2 : b >= 0xE0 && b < 0xF0 ? 3 : b >= 0xF0 && b < 0xF5 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return kNotUTF8;
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return kNotUTF8;
        c = (c << 6) | (cb & 0x3F);
    }
    if (length) *length = n;
    return c;
}

// The UTF-8 character that ends just before i.
char32_t charBefore(const std::string& s, std::size_t i) {
    std::size_t j = i - 1;
    while (j > 0 && i - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
    std::size_t n = 0;
    const char32_t c = charAt(s, j, &n);
    return c != kNotUTF8 && j + n == i ? c : kNotUTF8;
}

// A letter, digit or mark of a word, in any script. Bytes that are not
// UTF-8 end a word, so a password next to them is masked rather than shown.
bool wordChar(char32_t c) {
    return c != kNotUTF8 && (c == '_' || QChar::isLetterOrNumber(c) || QChar::isMark(c));
}
} // namespace

std::string FTPUploadSocket::scrub(const std::string& text) const {
    if (Password.empty()) return text;
    // Only where the password stands as a whole word: a short password must
    // not turn "550 file not found" into a row of stars.
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t pos = text.find(Password); pos != std::string::npos; pos = text.find(Password, pos + 1)) {
        if (pos < from) continue;
        const std::size_t end = pos + Password.size();
        const bool startsWord = pos == 0 || !wordChar(charBefore(text, pos)) || !wordChar(charAt(Password, 0));
        const bool endsWord =
            end == text.size() || !wordChar(charAt(text, end)) || !wordChar(charBefore(Password, Password.size()));
        if (!startsWord || !endsWord) continue;
        out.append(text, from, pos - from);
        out += "****";
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

void FTPUploadSocket::ChangeStage(const std::string& stage, const std::string& command, const std::string& status) {
    Stage = stage;
    CallStatusChange(status);
    // The log keeps every command but never a password.
    TransferLog(command.rfind("PASS ", 0) == 0 ? std::string("PASS ****") : scrub(command));
    Write(command + CRLF);
}

std::string FTPUploadSocket::GetLocalIP() const {
    if (rb::EqualsIgnoringCase(Address, "localhost") || Address == "127.0.0.1") return "127.0.0.1";
    return LocalAddress();
}

void FTPUploadSocket::Event_Connected() {
    if (!running_) return;
    Stage = "CONNECT";
    Buffer.clear();
    CallStatusChange("Connected");
}

void FTPUploadSocket::Event_DataAvailable() {
    std::string bytes = ReadAll();
    if (!running_) return;  // nothing is owed to an upload that has ended
    Buffer += bytes;
    // The loop below takes the new lines of its own upload. One that ended
    // inside it (its Error may show a message that stays open) hands the
    // connection on: the next upload's replies are parsed by their own event.
    if (parsing_ == session_) return;
    const std::string eol = CRLF.empty() ? std::string("\r\n") : CRLF;
    // A server that never ends its line is not a server we can talk to:
    // the reply buffer stays bounded.
    constexpr std::size_t kMaxReplyBytes = 64 * 1024;
    if (Buffer.size() > kMaxReplyBytes && Buffer.find(eol) == std::string::npos) {
        Finished("Error: " + Buffer.substr(0, 256));
        return;
    }
    std::shared_ptr<bool> alive = alive_;
    const std::uint64_t mine = session_;
    parsing_ = mine;
    while (running_ && session_ == mine && Buffer.find(eol) != std::string::npos) {
        ParseBuffer();
        if (!*alive) return;
        if (!running_ || session_ != mine || Buffer.find(eol) == std::string::npos) break;
        rb::YieldPoint();
        if (!*alive) return;
    }
    if (parsing_ == mine) parsing_ = 0;
}

void FTPUploadSocket::Event_Error() {
    if (!running_ || Stage == "QUIT") return;
    Finished("ControlSocket - Internal Error: " + std::to_string(LastErrorCode()) + Buffer);
}

void FTPUploadSocket::Event_SendComplete(bool) {}

bool FTPUploadSocket::currentEntryMissing() {
    if (gCurFile >= 0 && gCurFile < static_cast<int>(Files.size()) && Files[static_cast<std::size_t>(gCurFile)]) return false;
    Finished("Can't find file: ");
    return true;
}

bool FTPUploadSocket::currentIsFolder() const { return Files[static_cast<std::size_t>(gCurFile)]->Directory(); }

std::string FTPUploadSocket::currentName() const { return Files[static_cast<std::size_t>(gCurFile)]->Name(); }

bool FTPUploadSocket::isLast() const { return gCurFile >= static_cast<int>(Files.size()) - 1; }

void FTPUploadSocket::sendPort() {
    ChangeStage("PORT", "PORT " + FTPPortLine(GetLocalIP(), DataPort), "Setting data port to " + std::to_string(DataPort));
}

void FTPUploadSocket::nextItem() {
    ++gCurFile;
    if (currentEntryMissing()) return;
    if (currentIsFolder()) {
        const std::string name = currentName();
        ChangeStage("MKD", "MKD " + name, "Creating directory: " + name);
        return;
    }
    ++DataPort;
    sendPort();
}

void FTPUploadSocket::ParseBuffer() {
    std::string line;
    if (!FTPTakeLine(Buffer, CRLF.empty() ? std::string("\r\n") : CRLF, line)) return;
    const int code = FTPReplyCode(line);
    ResetTimer();
    if (FTPIsContinuation(line)) return;

    auto unexpected = [&] { Finished("Error: " + line + "\r" + Buffer); };

    if (Stage == "CONNECT") {
        if (code != 220) return unexpected();
        ChangeStage("USER", "USER " + Username, "Sending your name...");
    } else if (Stage == "USER") {
        if (code != 331) return unexpected();
        ChangeStage("PASS", "PASS " + Password, "Sending your password...");
    } else if (Stage == "PASS") {
        if (code != 230) return unexpected();
        if (Directory.empty())
            ChangeStage("TYPE", "TYPE I", "Changing type to binary.");
        else
            ChangeStage("CWD", "CWD " + Directory, "Changing directory to " + Directory);
    } else if (Stage == "CWD") {
        if (currentEntryMissing()) return;
        if (currentIsFolder()) {
            const std::string name = currentName();
            ChangeStage("MKD", "MKD " + name, "Creating directory: " + name);
        } else if (code == 250) {
            ChangeStage("TYPE", "TYPE I", "Changing type to binary.");
        } else {
            unexpected();
        }
    } else if (Stage == "TYPE") {
        if (code != 200) return unexpected();
        sendPort();
    } else if (Stage == "PORT") {
        if (code != 200) return unexpected();
        if (currentEntryMissing()) return;
        DataSock->Port = DataPort;
        DataSock->StartListening(GetLocalIP());
        ChangeStage("STOR", "STOR " + FTPStoredName(currentName()), "Sending file: " + currentName());
    } else if (Stage == "STOR") {
        if (code == 150) return;
        if (code != 226) return unexpected();
        if (isLast()) {
            ChangeStage("QUIT", "QUIT", "Quitting...");
            Finished();
        } else {
            nextItem();
        }
    } else if (Stage == "MKD") {
        if (code != 257) return unexpected();
        if (isLast())
            ChangeStage("QUIT", "QUIT", "Quitting...");
        else
            nextItem();
    } else if (Stage == "QUIT") {
        CallStatusChange("The file has been saved.");
        Buffer += ReadAll();
        Finished();
    } else {
        Finished("I have no idea what happened (" + Stage + ").");
    }
}

// ---------------------------------------------------------------------------

FTPTimeoutTimer::FTPTimeoutTimer(FTPUploadSocket* client, int period) : rb::Timer(nullptr), SocketHandle(client) {
    Mode(ModeOff);
    Period(period == 0 ? 10000 : period);
    Action = [this] { Event_Action(); };
}

void FTPTimeoutTimer::Event_Action() {
    if (SocketHandle) SocketHandle->CallTimeout();
}
