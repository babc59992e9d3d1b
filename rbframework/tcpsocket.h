#pragma once
// TCPSocket: one TCP connection, made by Connect or accepted by Listen.
//
// Connect opens a connection to Address:Port. When a network interface is
// set, the local side is bound to that interface's address first, so the
// connection leaves through it. Listen waits on Port for one connection,
// accepts the first that arrives and from then on is that connection.
// Every event (Connected, DataAvailable, Error, SendComplete) is raised on
// the event loop, never inside the call that caused it; events of a
// connection that was closed by Disconnect or Close are not raised.
// Subclasses override the Event_ methods; their defaults call the
// std::function members.
//
// Inside this class and its subclasses the name NetworkInterface is the
// member function: write rb::NetworkInterface for the record type.
#include "rbframework/network.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rb {

class Window;

class TCPSocket {
public:
    // LastErrorCode values:
    enum {
        ErrOpenDriver = 100,      // the connection could not be opened: refused by the
                                  // peer, unreachable, time-out, or the local address
                                  // cannot be bound
        ErrLostConnection = 102,  // an open connection was lost or closed by the peer
        ErrNameResolution = 103,  // Address is empty or its name does not resolve
        ErrAddressInUse = 105,    // the local port (Listen) is taken
        ErrInvalidState = 106,    // Write without a connection, Listen/Connect on an
                                  // unsupported operation
        ErrInvalidPort = 107,     // Port outside 1..65535 (Listen: 0..65535)
    };

    explicit TCPSocket(Window* owner = nullptr);
    virtual ~TCPSocket();
    TCPSocket(const TCPSocket&) = delete;
    TCPSocket& operator=(const TCPSocket&) = delete;

    // The peer (Connect) and the port (Connect: the peer's; Listen: our own,
    // 0 = the system chooses and Port then reads the chosen one).
    std::string Address;
    int Port = 0;
    // Listen: when set, only a connection from this address (dotted IPv4)
    // is accepted; one from any other peer is closed at once and the socket
    // goes on listening.
    std::string AcceptFrom;
    // Raised (on the event loop) with the address of each peer turned away.
    std::function<void(const std::string& peer)> Refused;

    // The local interface the connection uses; unset = the system's choice.
    std::optional<rb::NetworkInterface> NetworkInterface_;
    void NetworkInterface(const rb::NetworkInterface& ni) { NetworkInterface_ = ni; }
    // The computer's interface of that index (GetNetworkInterface).
    void NetworkInterface(int index);
    const std::optional<rb::NetworkInterface>& NetworkInterface() const { return NetworkInterface_; }
    void ClearNetworkInterface() { NetworkInterface_.reset(); }

    void Connect();
    void Listen();
    void Write(const std::string& data);
    // Every byte received and not yet read; Lookahead leaves them in place.
    std::string ReadAll();
    std::string Lookahead() const;
    // Disconnect ends the connection after what was written has been sent;
    // Close also stops listening. Neither raises an event.
    void Disconnect();
    void Close();

    bool IsConnected() const;
    bool IsListening() const;
    // The local address of the connection; without one, the address of the
    // chosen interface; "0.0.0.0" when neither has an address.
    std::string LocalAddress() const;
    // The peer's address ("0.0.0.0" without a connection), and its port.
    std::string RemoteAddress() const;
    int RemotePort() const;
    int LastErrorCode() const { return lastError_; }

    virtual void Event_Connected() { if (Connected) Connected(); }
    virtual void Event_DataAvailable() { if (DataAvailable) DataAvailable(); }
    virtual void Event_Error() { if (Error) Error(); }
    // Raised when everything written so far has been handed to the system.
    // userAborted is always False: a connection the user ends raises nothing.
    virtual void Event_SendComplete(bool userAborted) { if (SendComplete) SendComplete(userAborted); }

    std::function<void()> Connected, DataAvailable, Error;
    std::function<void(bool)> SendComplete;

    struct Impl;

private:
    friend struct Impl;
    std::unique_ptr<Impl> d_;
    int lastError_ = 0;
};

} // namespace rb
