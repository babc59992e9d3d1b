#pragma once
// UDPSocket: a datagram socket on an IPv4 port.
//
// Connect binds the socket to Port on every IPv4 address (0 lets the system
// choose; Port then reads the chosen one). The port is not shared: when
// another socket holds it, IsConnected stays False and Error reports 105.
// Write sends one datagram; broadcast addresses are allowed. Every datagram
// that arrives is queued and DataAvailable is raised once for it, on the
// event loop; Read takes the oldest one. Close drops what was not read and
// the events not yet raised.
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace rb {

class Window;

struct Datagram {
    std::string Address;  // dotted IPv4: the sender on Read, the target on Write
    int Port = 0;
    std::string Data;     // the bytes
};

class UDPSocket {
public:
    // Error codes (LastErrorCode and the Error event).
    enum { ErrOpenDriver = 100, ErrNameResolution = 103, ErrAddressInUse = 105, ErrInvalidState = 106,
           ErrInvalidPort = 107 };

    explicit UDPSocket(Window* owner = nullptr);
    ~UDPSocket();
    UDPSocket(const UDPSocket&) = delete;
    UDPSocket& operator=(const UDPSocket&) = delete;

    int Port() const;
    void Port(int p);
    // Hops for multicast datagrams, and whether multicast the socket sends
    // is delivered back to this computer.
    int RouterHops() const { return routerHops_; }
    void RouterHops(int h);
    bool SendToSelf() const { return sendToSelf_; }
    void SendToSelf(bool s);

    void Connect();
    void Close();
    bool IsConnected() const;
    int LastErrorCode() const { return lastError_; }

    // Sends d.Data to d.Address:d.Port. An unbound socket binds to any port
    // first. A failure sets LastErrorCode and raises Error.
    void Write(const Datagram& d);
    // The oldest datagram not yet read, or nothing.
    std::optional<Datagram> Read();
    int PacketsAvailable() const;

    std::function<void()> DataAvailable;
    std::function<void(int)> Error;

    struct Impl;

private:
    std::unique_ptr<Impl> d_;
    int port_ = 0;
    int routerHops_ = 32;
    bool sendToSelf_ = false;
    int lastError_ = 0;
};

} // namespace rb
