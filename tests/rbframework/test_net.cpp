// Sockets and network interfaces on 127.0.0.1 only.
#include "rbframework/network.h"
#include "rbframework/tcpsocket.h"
#include "rbframework/udpsocket.h"
#include "tests/support/harness.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

class EnvVar {
public:
    // A null value removes the variable instead of setting it; the earlier value is captured first
    // so the destructor can put it back.
    EnvVar(const char* name, const char* value) : name_(name) {
        // getenv gives null for an unset variable, which leaves old_ empty; a variable that is
        // set, even to an empty string, is stored and later restored as set rather than removed.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~EnvVar() {
        // Restores the state seen at construction: the old value is written back with overwrite
        // on, or the variable is removed if it was unset. Nested guards on one name restore the
        // outermost state because scope order destroys them in reverse.
        if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
    }
private:
    // Only the caller's pointer is kept, so the name string must outlive the guard; the string
    // literals used here do.
    const char* name_;
    std::optional<std::string> old_;
};

// ---- UDPSocket ----

TEST(UDPSocket, RoundTripRaisesDataAvailableOncePerDatagram) {
    rb::UDPSocket rx, tx;
    // Port 0 asks for any free port; after Connect the bound port is read back, which the next
    // assertion requires to be positive.
    rx.Port(0);
    rx.Connect();
    ASSERT_TRUE(rx.IsConnected());
    ASSERT_GT(rx.Port(), 0);
    // No port is set on tx, so it binds wherever it can; its chosen port is later matched against
    // the sender port recorded in every received datagram.
    tx.Connect();
    ASSERT_TRUE(tx.IsConnected());

    std::vector<rb::Datagram> got;
    int events = 0;
    // The handler reads exactly one datagram per event, so a final count equal to sent.size()
    // shows one event per datagram, not one per batch.
    rx.DataAvailable = [&] {
        ++events;
        auto d = rx.Read();
        ASSERT_TRUE(d.has_value());
        got.push_back(*d);
    };
    // An embedded NUL (length given as 3 so the string is not cut at the NUL), a short string, a
    // 1200-byte payload and an empty datagram, which must still arrive as its own event.
    const std::vector<std::string> sent = {std::string("a\0b", 3), "second", std::string(1200, 'x'), ""};
    for (const auto& s : sent) tx.Write({"127.0.0.1", rx.Port(), s});
    // Nothing is raised inside Write: events come from the event loop.
    EXPECT_EQ(events, 0);
    ASSERT_TRUE(rbtest::waitFor([&] { return got.size() == sent.size(); }));
    // After all datagrams have arrived, the extra pump gives any surplus event a chance to show up
    // in the count below.
    rbtest::pump(50);
    EXPECT_EQ(events, static_cast<int>(sent.size()));
    // Compared index by index, so datagrams are expected in send order.
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(got[i].Data, sent[i]) << i;
        EXPECT_EQ(got[i].Address, "127.0.0.1");
        EXPECT_EQ(got[i].Port, tx.Port());
    }
    // Every datagram was read by the handler, so the queue is empty and Read gives an empty
    // optional.
    EXPECT_EQ(rx.PacketsAvailable(), 0);
    EXPECT_FALSE(rx.Read().has_value());
}

TEST(UDPSocket, UnreadDatagramsQueueOldestFirstAndCloseDropsThem) {
    rb::UDPSocket rx, tx;
    rx.Connect();
    int events = 0;
    // With nothing read, each datagram stays queued; three events still arrive, one per datagram.
    rx.DataAvailable = [&] { ++events; };  // reads nothing
    for (int i = 0; i < 3; ++i) tx.Write({"127.0.0.1", rx.Port(), std::to_string(i)});
    ASSERT_TRUE(rbtest::waitFor([&] { return events == 3; }));
    EXPECT_EQ(rx.PacketsAvailable(), 3);
    // Oldest first: "0" comes out before "1", leaving "2" queued.
    EXPECT_EQ(rx.Read()->Data, "0");
    EXPECT_EQ(rx.Read()->Data, "1");
    tx.Write({"127.0.0.1", rx.Port(), "late"});
    // "late" joins behind "2", so two datagrams wait when Close runs.
    ASSERT_TRUE(rbtest::waitFor([&] { return rx.PacketsAvailable() == 2; }));
    // Close discards the queue and pumping afterwards must raise no further DataAvailable.
    rx.Close();
    EXPECT_FALSE(rx.IsConnected());
    EXPECT_EQ(rx.PacketsAvailable(), 0);
    const int before = events;
    rbtest::pump(50);
    EXPECT_EQ(events, before) << "an event of a closed socket was raised";
}

TEST(UDPSocket, TakenPortLeavesSocketUnconnected) {
    rb::UDPSocket a, b;
    a.Connect();
    ASSERT_TRUE(a.IsConnected());
    std::vector<int> errors;
    b.Error = [&](int code) { errors.push_back(code); };
    b.Port(a.Port());
    // Binding to a's port fails inside Connect itself: IsConnected and LastErrorCode are already
    // set on return, while the Error handler only runs later from the event loop.
    b.Connect();
    EXPECT_FALSE(b.IsConnected());
    EXPECT_EQ(b.LastErrorCode(), 105);
    ASSERT_TRUE(rbtest::waitFor([&] { return !errors.empty(); }));
    EXPECT_EQ(errors, std::vector<int>{105});
    // Once the holder lets go, the port can be taken.
    const int port = a.Port();
    // b keeps the port it was given, so after a lets go the same object binds exactly that port.
    a.Close();
    b.Connect();
    EXPECT_TRUE(b.IsConnected());
    EXPECT_EQ(b.Port(), port);
}

TEST(UDPSocket, WriteToBadTargetReportsError) {
    struct Case { std::string address; int port; int code; };
    // Unparsable and empty addresses give 103; a port of 0 or above 65535 gives 107.
    const std::vector<Case> cases = {
        {"not an address", 9, 103},
        {"", 9, 103},
        {"127.0.0.1", 0, 107},
        {"127.0.0.1", 70000, 107},
    };
    for (const auto& c : cases) {
        rb::UDPSocket s;
        s.Connect();
        int raised = 0;
        // raised stays 0 until the handler runs, so the wait below treats 0 as not yet raised.
        s.Error = [&](int code) { raised = code; };
        s.Write({c.address, c.port, "x"});
        // LastErrorCode is set during Write; the Error handler arrives asynchronously afterwards.
        EXPECT_EQ(s.LastErrorCode(), c.code) << c.address << ":" << c.port;
        ASSERT_TRUE(rbtest::waitFor([&] { return raised != 0; }));
        EXPECT_EQ(raised, c.code);
    }
}

TEST(UDPSocket, DeletedInsideItsOwnEventIsSafe) {
    auto* rx = new rb::UDPSocket;
    rb::UDPSocket tx;
    rx->Connect();
    int events = 0;
    // Two datagrams are queued, so a socket that kept dispatching after deletion would call this
    // handler a second time.
    rx->DataAvailable = [&] {
        // Nothing of the closure is touched after the delete.
        rb::UDPSocket* victim = rx;
        rx = nullptr;
        ++events;
        delete victim;
    };
    // The port is taken before sending because rx may be null once the handler has run.
    const int port = rx->Port();
    tx.Write({"127.0.0.1", port, "1"});
    tx.Write({"127.0.0.1", port, "2"});
    ASSERT_TRUE(rbtest::waitFor([&] { return events > 0; }));
    rbtest::pump(50);
    // Exactly one event: the second datagram must never reach the deleted socket.
    EXPECT_EQ(events, 1);
}

// ---- TCPSocket ----

// A listener on a free port of 127.0.0.1 and a client connected to it.
struct TcpPair {
    rb::TCPSocket server, client;
    std::string serverIn, clientIn;
    int serverConnected = 0, clientConnected = 0;
    std::vector<int> serverErrors, clientErrors;
    int clientSendComplete = 0;

    // Each side appends everything it reads to its own string and records LastErrorCode at the
    // moment of each Error. The handlers capture this, so a pair must stay where it was built, as
    // the tests do with locals.
    TcpPair() {
        server.Port = 0;
        server.Connected = [this] { ++serverConnected; };
        server.DataAvailable = [this] { serverIn += server.ReadAll(); };
        server.Error = [this] { serverErrors.push_back(server.LastErrorCode()); };
        client.Connected = [this] { ++clientConnected; };
        client.DataAvailable = [this] { clientIn += client.ReadAll(); };
        client.Error = [this] { clientErrors.push_back(client.LastErrorCode()); };
        // Every completed send must report that it was not aborted.
        client.SendComplete = [this](bool aborted) { EXPECT_FALSE(aborted); ++clientSendComplete; };
    }
    // Returns false instead of asserting, so tests wrap it in ASSERT_TRUE. Connect completes
    // asynchronously; success needs exactly one Connected on each side.
    bool open() {
        server.Listen();
        // Port 0 was requested, so a non-positive port after Listen means no port was bound.
        if (!server.IsListening() || server.Port <= 0) return false;
        client.Address = "127.0.0.1";
        client.Port = server.Port;
        client.Connect();
        return rbtest::waitFor([this] { return serverConnected == 1 && clientConnected == 1; });
    }
};

TEST(TCPSocket, ListenAcceptsAndBothSidesExchangeData) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    EXPECT_TRUE(p.server.IsConnected());
    EXPECT_TRUE(p.client.IsConnected());
    EXPECT_FALSE(p.server.IsListening()) << "the listener stops after the first connection";
    EXPECT_EQ(p.server.RemoteAddress(), "127.0.0.1");
    EXPECT_GT(p.server.RemotePort(), 0);
    EXPECT_EQ(p.client.LocalAddress(), "127.0.0.1");
    EXPECT_EQ(p.client.RemoteAddress(), "127.0.0.1");

    // Three writes must arrive concatenated in order; the wait uses size because bytes come in
    // pieces across several DataAvailable events.
    const std::string big(300000, 'z');
    p.client.Write("USER x\r\n");
    p.client.Write(std::string("\0\1\2", 3));
    p.client.Write(big);
    const std::string want = "USER x\r\n" + std::string("\0\1\2", 3) + big;
    ASSERT_TRUE(rbtest::waitFor([&] { return p.serverIn.size() >= want.size(); }));
    EXPECT_EQ(p.serverIn, want);
    // Only at least one SendComplete is required for the three writes.
    EXPECT_GE(p.clientSendComplete, 1);

    p.server.Write("220 ready\r\n");
    ASSERT_TRUE(rbtest::waitFor([&] { return p.clientIn == "220 ready\r\n"; }));
    EXPECT_TRUE(p.serverErrors.empty());
    EXPECT_TRUE(p.clientErrors.empty());
}

TEST(TCPSocket, LookaheadKeepsBytesUntilReadAll) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    // With the handler removed, the bytes stay buffered in the socket.
    p.server.DataAvailable = nullptr;
    p.client.Write("abc");
    // Lookahead peeks without consuming: it still gives "abc" on a second call, and only ReadAll
    // drains it, after which ReadAll is empty.
    ASSERT_TRUE(rbtest::waitFor([&] { return p.server.Lookahead() == "abc"; }));
    EXPECT_EQ(p.server.Lookahead(), "abc");
    EXPECT_EQ(p.server.ReadAll(), "abc");
    EXPECT_EQ(p.server.ReadAll(), "");
}

TEST(TCPSocket, PeerClosingGivesLostConnectionAfterItsLastData) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    std::vector<std::string> order;
    // Both handlers append to one list, so the order of data and error is checked, not just their
    // presence.
    p.client.DataAvailable = [&] { order.push_back("data:" + p.client.ReadAll()); };
    p.client.Error = [&] { order.push_back("error:" + std::to_string(p.client.LastErrorCode())); };
    p.server.Write("221 bye\r\n");
    // Closing right after Write must still deliver the reply before the peer sees the loss, 102.
    p.server.Close();
    ASSERT_TRUE(rbtest::waitFor([&] { return order.size() >= 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"data:221 bye\r\n", "error:102"}));
    EXPECT_EQ(p.client.LastErrorCode(), 102);
    EXPECT_FALSE(p.client.IsConnected());
    EXPECT_TRUE(p.serverErrors.empty()) << "closing by the user raises nothing";
}

TEST(TCPSocket, RefusedConnectionIsNotReportedAsLost) {
    // A port that was free a moment ago and is closed now.
    rb::TCPSocket probe;
    // Listening on port 0 finds a free port; closing it at once leaves a port where connects are
    // refused.
    probe.Port = 0;
    probe.Listen();
    const int port = probe.Port;
    probe.Close();

    rb::TCPSocket c;
    int errors = 0, connected = 0;
    c.Error = [&] { ++errors; };
    c.Connected = [&] { ++connected; };
    c.Address = "127.0.0.1";
    c.Port = port;
    c.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; }));
    // A refusal gives 100 and no Connected event, never the 102 seen when an open connection is
    // lost.
    EXPECT_EQ(c.LastErrorCode(), 100);
    EXPECT_EQ(connected, 0);
    EXPECT_FALSE(c.IsConnected());
}

TEST(TCPSocket, SettingErrorsAreRaisedOnTheEventLoop) {
    struct Case { std::string address; int port; bool listen; int code; };
    const std::vector<Case> cases = {
        {"127.0.0.1", 0, false, 107},
        {"127.0.0.1", 65536, false, 107},
        {"127.0.0.1", -1, true, 107},
        {"", 21, false, 103},
    };
    for (const auto& c : cases) {
        rb::TCPSocket s;
        int errors = 0;
        s.Error = [&] { ++errors; };
        s.Address = c.address;
        s.Port = c.port;
        if (c.listen) s.Listen(); else s.Connect();
        // The error must not be raised synchronously inside Listen or Connect, only later from the
        // event loop.
        EXPECT_EQ(errors, 0) << "raised inside the call";
        ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; })) << c.address << ":" << c.port;
        EXPECT_EQ(s.LastErrorCode(), c.code) << c.address << ":" << c.port;
        EXPECT_FALSE(s.IsConnected());
    }
}

TEST(TCPSocket, ListenOnTakenPortIsAddressInUse) {
    rb::TCPSocket a, b;
    a.Port = 0;
    a.Listen();
    ASSERT_TRUE(a.IsListening());
    int errors = 0;
    b.Error = [&] { ++errors; };
    b.Port = a.Port;
    b.Listen();
    EXPECT_FALSE(b.IsListening());
    ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; }));
    // Same code, 105, that a UDP socket gets for a taken port.
    EXPECT_EQ(b.LastErrorCode(), 105);
}

TEST(TCPSocket, WriteWithoutConnectionIsInvalidState) {
    rb::TCPSocket s;
    int errors = 0;
    s.Error = [&] { ++errors; };
    s.Write("x");
    ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; }));
    // A socket that never connected reports 106 through the event loop.
    EXPECT_EQ(s.LastErrorCode(), 106);
}

TEST(TCPSocket, SecondConnectionIsNotAccepted) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    rb::TCPSocket late;
    int errors = 0, connected = 0;
    late.Error = [&] { ++errors; };
    late.Connected = [&] { ++connected; };
    late.Address = "127.0.0.1";
    late.Port = p.server.Port;
    // The listener stopped after its first accept, so this connect is answered like a closed port,
    // 100.
    late.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; }));
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(late.LastErrorCode(), 100);
    // The refused attempt leaves the existing pair untouched.
    EXPECT_TRUE(p.server.IsConnected());
    EXPECT_TRUE(p.client.IsConnected());
}

TEST(TCPSocket, ListenRefusesPeersOtherThanAcceptFrom) {
    rb::TCPSocket server;
    server.Port = 0;
    server.AcceptFrom = "127.0.0.3";
    int accepted = 0;
    server.Connected = [&] { ++accepted; };
    server.Listen();
    ASSERT_TRUE(server.IsListening());

    rb::TCPSocket stranger;
    int strangerConnected = 0;
    std::vector<int> strangerErrors;
    stranger.Connected = [&] { ++strangerConnected; };
    stranger.Error = [&] { strangerErrors.push_back(stranger.LastErrorCode()); };
    stranger.NetworkInterface(rb::NetworkInterface{"127.0.0.2", "255.0.0.0", "", "lo"});
    stranger.Address = "127.0.0.1";
    stranger.Port = server.Port;
    stranger.Connect();
    // The kernel completes the handshake; the listener then drops the peer.
    ASSERT_TRUE(rbtest::waitFor([&] { return !strangerErrors.empty(); }));
    EXPECT_EQ(accepted, 0);
    // The dropped peer does not end listening; only an accepted one does, as the last check shows.
    EXPECT_TRUE(server.IsListening());

    rb::TCPSocket expected;
    int connected = 0;
    expected.Connected = [&] { ++connected; };
    expected.NetworkInterface(rb::NetworkInterface{"127.0.0.3", "255.0.0.0", "", "lo"});
    expected.Address = "127.0.0.1";
    expected.Port = server.Port;
    expected.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return accepted == 1 && connected == 1; }));
    EXPECT_EQ(server.RemoteAddress(), "127.0.0.3");
    EXPECT_FALSE(server.IsListening());
}

TEST(TCPSocket, InterfaceBindsTheLocalSide) {
    rb::TCPSocket server;
    server.Port = 0;
    server.Listen();
    ASSERT_TRUE(server.IsListening());
    int accepted = 0;
    // Set after Listen, which is enough because accepting happens later on the event loop.
    server.Connected = [&] { ++accepted; };

    rb::TCPSocket c;
    // Every 127/8 address is this computer's, so 127.0.0.2 can stand for a
    // second interface: the peer sees the connection come from it.
    c.NetworkInterface(rb::NetworkInterface{"127.0.0.2", "255.0.0.0", "", "lo"});
    // LocalAddress reports the interface address before any connection exists.
    EXPECT_EQ(c.LocalAddress(), "127.0.0.2");
    int connected = 0;
    c.Connected = [&] { ++connected; };
    c.Address = "127.0.0.1";
    c.Port = server.Port;
    c.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return connected == 1 && accepted == 1; }));
    EXPECT_EQ(server.RemoteAddress(), "127.0.0.2");
    EXPECT_EQ(c.LocalAddress(), "127.0.0.2");
}

TEST(TCPSocket, LocalAddressWithoutConnection) {
    rb::TCPSocket s;
    EXPECT_EQ(s.LocalAddress(), "0.0.0.0");
    s.NetworkInterface(rb::NetworkInterface{"0.0.0.0", "0.0.0.0", "", "eth9"});
    EXPECT_EQ(s.LocalAddress(), "0.0.0.0");
    s.NetworkInterface(rb::NetworkInterface{"10.1.2.3", "255.255.255.0", "", "eth9"});
    // Any other address is reported as is, even one this computer may not hold, since nothing is
    // bound yet.
    EXPECT_EQ(s.LocalAddress(), "10.1.2.3");
    s.ClearNetworkInterface();
    EXPECT_EQ(s.LocalAddress(), "0.0.0.0");
}

TEST(TCPSocket, InterfaceAddressNotOnThisComputerFailsToOpen) {
    rb::TCPSocket c;
    int errors = 0;
    c.Error = [&] { ++errors; };
    // A documentation address no computer holds: binding fails before any
    // packet is sent.
    c.NetworkInterface(rb::NetworkInterface{"192.0.2.77", "255.255.255.0", "", "eth9"});
    c.Address = "127.0.0.1";
    c.Port = 9;
    c.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return errors > 0; }));
    // The failed bind gives 100, the same code as a refused connection.
    EXPECT_EQ(c.LastErrorCode(), 100);
}

TEST(TCPSocket, DisconnectRaisesNothingAndTheSocketCanConnectAgain) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    // Disconnect raises nothing on the client; only the peer sees the loss, as 102.
    p.client.Disconnect();
    EXPECT_FALSE(p.client.IsConnected());
    ASSERT_TRUE(rbtest::waitFor([&] { return !p.serverErrors.empty(); }));
    EXPECT_EQ(p.serverErrors, std::vector<int>{102});
    EXPECT_TRUE(p.clientErrors.empty());

    rb::TCPSocket again;
    again.Port = 0;
    again.Listen();
    int accepted = 0;
    again.Connected = [&] { ++accepted; };
    // The client keeps its Address and handlers; only the port changes, and a second Connected
    // brings the count to 2.
    p.client.Port = again.Port;
    p.client.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return accepted == 1 && p.clientConnected == 2; }));
}

TEST(TCPSocket, WrittenDataIsDeliveredWhenTheWriterClosesAtOnce) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    const std::string block(200000, 'q');
    p.client.Write(block);
    // Closing right after a 200000-byte Write must not discard the queued data.
    p.client.Close();
    ASSERT_TRUE(rbtest::waitFor([&] { return p.serverIn.size() >= block.size(); }));
    EXPECT_EQ(p.serverIn, block);
}

TEST(TCPSocket, EmptyWriteStillCompletes) {
    TcpPair p;
    ASSERT_TRUE(p.open());
    p.client.Write("");
    // An empty write still raises SendComplete, exactly once.
    ASSERT_TRUE(rbtest::waitFor([&] { return p.clientSendComplete == 1; }));
}

TEST(TCPSocket, SubclassEventsOverrideTheHandlers) {
    struct Counting : rb::TCPSocket {
        int connected = 0;
        // Overriding Event_Connected replaces the Connected handler: the handler set below is
        // never called.
        void Event_Connected() override { ++connected; }
    };
    rb::TCPSocket server;
    server.Port = 0;
    server.Listen();
    Counting c;
    bool handler = false;
    c.Connected = [&] { handler = true; };
    c.Address = "127.0.0.1";
    c.Port = server.Port;
    c.Connect();
    ASSERT_TRUE(rbtest::waitFor([&] { return c.connected == 1; }));
    EXPECT_FALSE(handler);
}

// ---- network interfaces ----

TEST(Network, BroadcastAddressComesFromTheEnvironment) {
    {
        // The variable is unset inside this scope; the guard restores it before the next one is
        // made.
        EnvVar e("PELLORA_BROADCAST_ADDR", nullptr);
        EXPECT_EQ(rb::BroadcastAddress(), "255.255.255.255");
    }
    EnvVar e("PELLORA_BROADCAST_ADDR", "127.0.0.1");
    EXPECT_EQ(rb::BroadcastAddress(), "127.0.0.1");
}

TEST(Network, InterfacesExcludeLoopbackAndFollowTheFilter) {
    // Removing the override makes connectivity depend only on the interfaces found.
    EnvVar none("PELLORA_NETWORK_CONNECTED", nullptr);
    for (int i = 0; i < rb::NetworkInterfaceCount(); ++i) {
        const auto ni = rb::GetNetworkInterface(i);
        EXPECT_NE(ni.Name, "lo");
        // rfind at position 0 checks for a "127." prefix, so no loopback address may be listed.
        EXPECT_NE(ni.IPAddress.rfind("127.", 0), 0u) << ni.Name;
        EXPECT_FALSE(ni.IPAddress.empty());
        EXPECT_FALSE(ni.SubnetMask.empty());
    }
    // Out-of-range indexes, count itself and -1, give an interface whose address is 0.0.0.0.
    const auto out = rb::GetNetworkInterface(rb::NetworkInterfaceCount());
    EXPECT_EQ(out.IPAddress, "0.0.0.0");
    EXPECT_EQ(rb::GetNetworkInterface(-1).IPAddress, "0.0.0.0");

    // A filter naming no existing interface leaves none, so the network reports not connected.
    EnvVar filter("PELLORA_INTERFACES", "no-such-interface0");
    EXPECT_EQ(rb::NetworkInterfaceCount(), 0);
    EXPECT_FALSE(rb::NetworkIsConnected());
    // Setting the override to "1" reports connected even with no interfaces; the guards restore
    // both variables in reverse order.
    EnvVar forced("PELLORA_NETWORK_CONNECTED", "1");
    EXPECT_TRUE(rb::NetworkIsConnected());
}

} // namespace
