#pragma once
// A scripted FTP server on 127.0.0.1 for what a real server will not say:
// refusals, stalls, multi-line and split replies, several replies in one
// read, an early close of the data connection, a stranger on the data port.
// It runs on its own OS thread; the client under test runs on the event loop.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptServer {
public:
    // What happens to the data connection after STOR.
    enum class Data {
        Receive,      // 150, connect to the PORT address, read to the end, 226
        NoConnect,    // 150 and nothing more
        Silent,       // no reply and no connection
        CloseEarly,   // 150, connect, read closeAfter bytes, close; no 226
    };

    ScriptServer();
    ~ScriptServer();

    // Chunks sent as the greeting; a pause of chunkDelayMs between chunks.
    std::vector<std::string> greeting = {"220 Ready.\r\n"};
    // Replies by command verb (USER, PASS, CWD, TYPE, PORT, STOR, MKD, QUIT):
    // the chunks to send; an empty list sends nothing. A verb not listed gets
    // the usual positive reply.
    std::map<std::string, std::vector<std::string>> replies;
    // Replies that only the first session gets, before `replies`.
    std::map<std::string, std::vector<std::string>> firstSessionReplies;
    // Verbs after whose reply the server closes the control connection.
    std::vector<std::string> closeAfter;
    int chunkDelayMs = 40;
    Data data = Data::Receive;
    int closeAfterBytes = 100000;
    // Before the real data connection, connect once to the data port from
    // this local address (a stranger) and note whether it was turned away.
    std::string strangerFrom;

    // Changes a reply once the server runs (a session of an earlier upload
    // may still be reading them); before start() the members are set as is.
    void setReply(const std::string& verb, std::vector<std::string> chunks);
    void eraseReply(const std::string& verb);

    // Starts listening; returns the port.
    int start();
    void stop();
    int port() const { return port_; }

    // What the server saw, in order: "C:<command line>" for every command
    // and "S:<chunk>" for every chunk it sent.
    std::vector<std::string> events() const;
    std::vector<std::string> commands() const;
    // Files received by STOR, as (stored name, bytes), in order.
    std::vector<std::pair<std::string, std::string>> files() const;
    // Data ports announced with PORT, in order.
    std::vector<int> dataPorts() const;
    int sessions() const { return sessions_; }
    // The stranger's connection was closed without a byte of data.
    bool strangerTurnedAway() const { return strangerTurnedAway_; }

private:
    void run();
    void session(int fd);
    void send(int fd, const std::vector<std::string>& chunks);
    void note(const std::string& e);
    bool receiveData(const std::string& name);

    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> sessions_{0};
    std::atomic<bool> strangerTurnedAway_{false};
    mutable std::mutex m_;
    std::vector<std::string> events_;
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<int> dataPorts_;
    std::string dataHost_;
    int dataPort_ = 0;
};
