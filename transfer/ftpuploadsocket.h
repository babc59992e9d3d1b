#pragma once
// FTPUploadSocket: the program's FTP client. It uploads a list of local files
// to a server in active mode, one after another, over a control connection
// driven by a small reply-code state machine, and reports its course through
// five events. It only uploads.
//
// The client is the control connection itself. It owns the data connection
// (FTPDataSocket) and the time-out timer (FTPTimeoutTimer).
#include "rbframework/folderitem.h"
#include "rbframework/tcpsocket.h"
#include "rbframework/timer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class FTPUploadSocket;

// The active-mode data connection: listens on the port the client announced
// with PORT, accepts the server's connection after STOR (only from the
// control connection's peer), sends the current file in blocks and closes
// when the whole file is sent.
class FTPDataSocket : public rb::TCPSocket {
public:
    explicit FTPDataSocket(FTPUploadSocket* client);
    ~FTPDataSocket() override;

    void Event_Connected() override;
    void Event_Error() override;
    void Event_SendComplete(bool userAborted) override;

    // Size of each block read from the file and written to the connection.
    int gBufferSize = 65536;
    // Bytes of the current file read and handed to the connection so far.
    int64_t gFileSent = 0;

    // Listens on Port at the local address localIP for the server's
    // connection of the current file.
    void StartListening(const std::string& localIP);
    // Closes the connection (or the listener) and forgets the file.
    void Shutdown();

protected:
    FTPUploadSocket* ControlSock;
    std::unique_ptr<rb::BinaryStream> gBS;
    int64_t gFileSize = 0;

private:
    int percent() const;
    bool active_ = false;
};

// Ends an upload that has made no progress for its period.
class FTPTimeoutTimer : public rb::Timer {
public:
    // A period of 0 means 10000 ms. The timer is created switched off.
    FTPTimeoutTimer(FTPUploadSocket* client, int period);
    virtual void Event_Action();

protected:
    FTPUploadSocket* SocketHandle;
};

class FTPUploadSocket : public rb::TCPSocket {
public:
    explicit FTPUploadSocket(rb::Window* owner = nullptr);
    ~FTPUploadSocket() override;

    // Reply text received and not yet taken as lines.
    std::string Buffer;
    std::string CRLF = "\r\n";
    // Local port of the data connection for the current file; one more for
    // each further file of an upload, kept from one upload to the next.
    int DataPort = 12345;
    // Remote folder to change to after login; empty = no change.
    std::string Directory;
    // The items to upload, in order (files or folders).
    std::vector<rb::FolderItemPtr> Files;
    // Index in Files of the item being handled.
    int gCurFile = 0;
    std::string Password;
    // State of the reply machine.
    std::string Stage;
    std::string Username;

    // Events.
    std::function<void()> Done;
    std::function<void(const std::string&)> Error;
    std::function<void(int)> Progress;
    std::function<void()> Starting;
    std::function<void(const std::string&)> StatusChange;

    void Event_Connected() override;
    void Event_DataAvailable() override;
    void Event_Error() override;
    void Event_SendComplete(bool userAborted) override;

    void CallProgress(int percent);
    void CallStatusChange(const std::string& text);
    void CallTimeout();
    void ChangeStage(const std::string& stage, const std::string& command, const std::string& status);
    void ClearFiles();
    void Finished();
    void Finished(const std::string& message);
    void ResetTimer();
    void Start();
    void Stop();

    // True from Start until the upload ends.
    bool Running() const { return running_; }
    // The outcome of the last upload that ended: true only when every item
    // was stored. A failed or cancelled upload is not a success. Settled
    // before Done is raised.
    bool Succeeded() const { return succeeded_; }
    // The message of the last failed upload ("" after a success or a cancel).
    const std::string& LastErrorMessage() const { return lastMessage_; }

    FTPDataSocket& dataSocket() { return *DataSock; }
    FTPTimeoutTimer& timeoutTimer() { return *Timeout; }

protected:
    std::string GetLocalIP() const;
    void ParseBuffer();

    std::unique_ptr<FTPDataSocket> DataSock;
    std::unique_ptr<FTPTimeoutTimer> Timeout;

private:
    friend class FTPDataSocket;
    void end(bool success, bool cancelled, const std::string& message);
    void nextItem();
    void sendPort();
    bool currentEntryMissing();
    bool currentIsFolder() const;
    std::string currentName() const;
    bool isLast() const;
    std::string scrub(const std::string& text) const;

    bool running_ = false;
    bool succeeded_ = false;
    // Each Start begins a new session; parsing_ is the session whose reply
    // lines are being parsed (0 none).
    std::uint64_t session_ = 0;
    std::uint64_t parsing_ = 0;
    std::string lastMessage_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The name a file is stored under: its name up to its first "_" (the whole
// name when it holds none).
std::string FTPStoredName(const std::string& itemName);
// The PORT argument for a local address and port ("192,168,1,10,48,57").
std::string FTPPortLine(const std::string& localIP, int port);
// The reply code of a reply line: the number at the start of its first field.
int FTPReplyCode(const std::string& line);
// Takes the first line ending in eol off the front of buffer into line;
// false (buffer unchanged) when no complete line is there.
bool FTPTakeLine(std::string& buffer, const std::string& eol, std::string& line);
// A continuation line of a multi-line reply: it begins with a blank or its
// fourth character is "-".
bool FTPIsContinuation(const std::string& line);
