#include "rbframework/dialogs.h"
#include "transfer/ftpuploadsocket.h"
#include "transfer/transferlog.h"

FTPDataSocket::FTPDataSocket(FTPUploadSocket* client) : rb::TCPSocket(nullptr), ControlSock(client) {
    gBufferSize = 65536;
}

FTPDataSocket::~FTPDataSocket() = default;

void FTPDataSocket::StartListening(const std::string& localIP) {
    Shutdown();
    gFileSent = 0;
    gFileSize = 0;
    // Listen only on the address the PORT line announces.
    rb::NetworkInterface at;
    at.IPAddress = localIP;
    NetworkInterface(at);
    // Only the server we log in to may deliver the data connection: the
    // listener drops any other peer and goes on waiting for the server.
    AcceptFrom = ControlSock->RemoteAddress();
    Refused = [](const std::string& peer) { TransferLog("FTP data connection refused from " + peer); };
    active_ = true;
    Listen();
}

void FTPDataSocket::Shutdown() {
    active_ = false;
    Close();
    gBS.reset();
}

int FTPDataSocket::percent() const {
    if (gFileSize <= 0) return 100;
    return static_cast<int>(static_cast<double>(gFileSent) * 100.0 / static_cast<double>(gFileSize));
}

void FTPDataSocket::Event_Connected() {
    if (!active_) {
        Close();
        return;
    }
    // Only the server we log in to may deliver the data connection; anyone
    // else is turned away and the port keeps waiting for the server.
    const std::string peer = RemoteAddress();
    const std::string server = ControlSock->RemoteAddress();
    if (peer != server) {
        TransferLog("FTP data connection refused from " + peer);
        const int port = Port;
        Close();
        Port = port;
        Listen();
        return;
    }

    const int idx = ControlSock->gCurFile;
    rb::FolderItemPtr item;
    if (idx >= 0 && idx < static_cast<int>(ControlSock->Files.size())) item = ControlSock->Files[static_cast<std::size_t>(idx)];
    if (!item) {
        ControlSock->Finished("Can't find file: ");
        return;
    }
    gBS = item->Directory() ? nullptr : item->OpenAsBinaryFile(false);
    if (!gBS) {
        ControlSock->Finished("Can't open file: " + item->Name());
        return;
    }
    gFileSize = item->Length();
    const std::string block = gBS->Read(static_cast<std::size_t>(gBufferSize));
    gFileSent = static_cast<int64_t>(block.size());
    ControlSock->CallProgress(percent());
    if (block.empty()) {
        // An empty file: nothing to send, so the close tells the server at once.
        if (gFileSize == 0) {
            active_ = false;
            Close();
        }
    } else {
        Write(block);
    }
    ControlSock->ResetTimer();
}

void FTPDataSocket::Event_SendComplete(bool) {
    if (!active_ || !gBS) return;
    // (The stream's end is asked only when it can matter: it costs a look
    // at the file.)
    if (gFileSent == gFileSize && gBS->EOF()) {
        // The whole file is sent: the close tells the server it is complete.
        active_ = false;
        Close();
        return;
    }
    std::string block;
    if (gFileSent < gFileSize) block = gBS->Read(static_cast<std::size_t>(gBufferSize));
    if (!block.empty()) {
        gFileSent += static_cast<int64_t>(block.size());
        ControlSock->CallProgress(percent());
        Write(block);
    } else {
        // The file changed while it was sent (it grew past, or shrank below,
        // the length taken at the start).
        rb::MsgBox("error ?");
    }
    ControlSock->ResetTimer();
}

void FTPDataSocket::Event_Error() {
    if (!active_) return;
    active_ = false;
    ControlSock->Finished("Error while receiving the file: " + std::to_string(LastErrorCode()));
}
