#include "transfer/dectecteth.h"

#include "rbframework/network.h"
#include "rbframework/thread.h"
#include "transfer/transferlog.h"

DectectEth::DectectEth(rb::Window* owner) : rb::TCPSocket(owner) {}

void DectectEth::Detect(const std::string& address, int port) {
    Disconnect();
    Address = address;
    Port = port;
    Finished = false;
    interface_N = 0;
    connected_ = false;
    NetworkInterface(0);
    TransferLog("System.NetworkInterfaceCount = " + std::to_string(rb::NetworkInterfaceCount()));
    tryFromCurrent();
}

void DectectEth::tryFromCurrent() {
    // Skip the interfaces that have no address, never past the last one.
    while (LocalAddress() == "0.0.0.0" && interface_N < rb::NetworkInterfaceCount() - 1) {
        TransferLog("select System.NetworkInterfaceCount = " + std::to_string(interface_N));
        ++interface_N;
        NetworkInterface(interface_N);
        rb::YieldPoint();
    }
    if (LocalAddress() != "0.0.0.0") {
        TransferLog("Detect with " + LocalAddress());
        Connect();
    } else {
        fail();
    }
}

void DectectEth::fail() {
    interface_N = -1;
    TransferLog("Detect with all Fail");
    Finished = true;
}

void DectectEth::Event_Connected() {
    TransferLog("ControlSocket - Connected");
    connected_ = true;
    Finished = true;
    Disconnect();
}

void DectectEth::Event_Error() {
    const int code = LastErrorCode();
    if (code == ErrLostConnection) {
        TransferLog("pass 102 error ");
        // A connection lost after the probe has its answer changes nothing;
        // one lost before it connected is that interface's failure, so the
        // probe still ends.
        if (Finished || connected_) return;
    } else {
        TransferLog("ControlSocket - check fail: " + std::to_string(code));
    }
    if (Finished) return;
    Disconnect();
    if (interface_N < rb::NetworkInterfaceCount() - 1) {
        ++interface_N;
        NetworkInterface(interface_N);
        tryFromCurrent();
    } else {
        fail();
    }
}
