#pragma once
// DectectEth: finds the first network interface through which a device
// accepts a TCP connection on a port, trying the computer's interfaces in
// order, and publishes its index.
#include "rbframework/tcpsocket.h"

#include <string>

class DectectEth : public rb::TCPSocket {
public:
    explicit DectectEth(rb::Window* owner = nullptr);

    // The last probe has ended (an interface connected, or none did).
    bool Finished = false;
    // The interface being tried; once Finished, the one that connected, or
    // -1 when none did.
    int interface_N = 0;

    void Event_Connected() override;
    void Event_Error() override;
    // Starts a probe of address:port; returns once an attempt is under way,
    // or at once with the result when no interface has an address.
    void Detect(const std::string& address, int port);

private:
    void tryFromCurrent();
    void fail();
    bool connected_ = false;
};
