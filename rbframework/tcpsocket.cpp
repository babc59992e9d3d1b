#include "rbframework/tcpsocket.h"

#include "rbframework/application.h"
#include "rbframework/qtutil.h"
#include "rbframework/eventgate.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <vector>

namespace rb {

namespace {

// How long a connection that was ended by Disconnect or Close may take to
// hand over what was written before it is dropped.
constexpr int kLingerMs = 30000;

// The framework code for a socket error. Once a connection was open, losing
// it for any reason is 102; before that, the failure to open it is 100 unless
// a more telling code applies.
int errorCode(QAbstractSocket::SocketError e, bool wasConnected) {
    switch (e) {
    case QAbstractSocket::HostNotFoundError: return TCPSocket::ErrNameResolution;
    case QAbstractSocket::AddressInUseError: return TCPSocket::ErrAddressInUse;
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::OperationError: return TCPSocket::ErrInvalidState;
    case QAbstractSocket::RemoteHostClosedError: return TCPSocket::ErrLostConnection;
    default: return wasConnected ? TCPSocket::ErrLostConnection : TCPSocket::ErrOpenDriver;
    }
}

// Ends a connection that the socket object no longer follows: what was
// written is still sent, then the connection closes and the Qt socket goes.
void letGo(QTcpSocket* s) {
    if (s->state() != QAbstractSocket::ConnectedState) {
        s->abort();
        s->deleteLater();
        return;
    }
    QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
    QObject::connect(s, &QAbstractSocket::errorOccurred, s, &QObject::deleteLater);
    QTimer::singleShot(kLingerMs, s, [s] {
        s->abort();
        s->deleteLater();
    });
    s->disconnectFromHost();
}

} // namespace

struct TCPSocket::Impl {
    TCPSocket* self;
    QTcpSocket* sock = nullptr;
    QTcpServer* server = nullptr;
    std::vector<QMetaObject::Connection> conns;
    std::string in;            // received and not yet read
    bool dataPosted = false;   // a DataAvailable is on its way
    bool wasConnected = false; // the current connection was open at some point
    // Events go to the application object and run only while the token of
    // their connection lives: ending a connection (or the socket) renews it.
    std::shared_ptr<int> token = std::make_shared<int>(0);

    explicit Impl(TCPSocket* s) : self(s) {}

    void post(std::function<void(TCPSocket*)> fn) {
        std::weak_ptr<int> alive = token;
        TCPSocket* s = self;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, s, fn = std::move(fn)] {
                if (alive.expired()) return;
                RunHandler(HandlerName(typeid(*s), "Event"), [&] { fn(s); });
            },
            Qt::QueuedConnection);
    }

    void fail(int code) {
        self->lastError_ = code;
        post([code](TCPSocket* s) {
            s->lastError_ = code;
            s->Event_Error();
        });
    }

    // Moves the bytes the Qt socket holds into our buffer; announces them.
    void pull() {
        if (!sock) return;
        const QByteArray b = sock->readAll();
        if (b.isEmpty()) return;
        in.append(b.constData(), static_cast<size_t>(b.size()));
        if (dataPosted) return;
        dataPosted = true;
        post([](TCPSocket* s) {
            s->d_->dataPosted = false;
            s->d_->pull();
            if (s->d_->in.empty()) return;  // read meanwhile
            s->Event_DataAvailable();
        });
    }

    void attach(QTcpSocket* s) {
        sock = s;
        conns.push_back(QObject::connect(s, &QAbstractSocket::connected, s, [this] {
            wasConnected = true;
            post([](TCPSocket* t) { t->Event_Connected(); });
        }));
        conns.push_back(QObject::connect(s, &QIODevice::readyRead, s, [this] { pull(); }));
        conns.push_back(QObject::connect(s, &QIODevice::bytesWritten, s, [this](qint64) {
            if (sock->bytesToWrite() == 0) post([](TCPSocket* t) { t->Event_SendComplete(false); });
        }));
        conns.push_back(QObject::connect(s, &QAbstractSocket::errorOccurred, s, [this](QAbstractSocket::SocketError e) {
            pull();  // what arrived before the error is readable first
            fail(errorCode(e, wasConnected));
        }));
    }

    // Ends the connection and the listener; events not yet raised are dropped.
    void reset() {
        for (auto& c : conns) QObject::disconnect(c);
        conns.clear();
        if (sock) letGo(sock);
        sock = nullptr;
        if (server) {
            server->close();
            server->deleteLater();
            server = nullptr;
        }
        in.clear();
        dataPosted = false;
        wasConnected = false;
        token = std::make_shared<int>(0);
    }
};

TCPSocket::TCPSocket(Window*) : d_(std::make_unique<Impl>(this)) {}

TCPSocket::~TCPSocket() { d_->reset(); }

void TCPSocket::NetworkInterface(int index) { NetworkInterface_ = GetNetworkInterface(index); }

void TCPSocket::Connect() {
    d_->reset();
    if (Port < 1 || Port > 65535) return d_->fail(ErrInvalidPort);
    if (Address.empty()) return d_->fail(ErrNameResolution);
    auto* s = new QTcpSocket();
    if (NetworkInterface_ && !NetworkInterface_->IPAddress.empty() && NetworkInterface_->IPAddress != "0.0.0.0") {
        // Leave through the chosen interface: bind the local side to its address.
        if (!s->bind(QHostAddress(qs(NetworkInterface_->IPAddress)), 0)) {
            const int code = errorCode(s->error(), false);
            delete s;
            return d_->fail(code == ErrAddressInUse ? ErrAddressInUse : ErrOpenDriver);
        }
    }
    d_->attach(s);
    s->connectToHost(qs(Address), static_cast<quint16>(Port), QIODevice::ReadWrite, QAbstractSocket::IPv4Protocol);
}

void TCPSocket::Listen() {
    d_->reset();
    if (Port < 0 || Port > 65535) return d_->fail(ErrInvalidPort);
    auto* server = new QTcpServer();
    server->setMaxPendingConnections(1);
    QHostAddress at(QHostAddress::AnyIPv4);
    if (NetworkInterface_ && !NetworkInterface_->IPAddress.empty() && NetworkInterface_->IPAddress != "0.0.0.0")
        at = QHostAddress(qs(NetworkInterface_->IPAddress));
    if (!server->listen(at, static_cast<quint16>(Port))) {
        const int code = server->serverError() == QAbstractSocket::AddressInUseError ? ErrAddressInUse : ErrOpenDriver;
        delete server;
        return d_->fail(code);
    }
    Port = server->serverPort();
    d_->server = server;
    Impl* d = d_.get();
    TCPSocket* self = this;
    QObject::connect(server, &QTcpServer::newConnection, server, [self, d, server] {
        while (d->server == server && !d->sock) {
            QTcpSocket* s = server->nextPendingConnection();
            if (!s) return;
            if (!self->AcceptFrom.empty() && ipv4Text(s->peerAddress()) != self->AcceptFrom) {
                const std::string peer = ipv4Text(s->peerAddress());
                s->abort();
                s->deleteLater();
                d->post([peer](TCPSocket* t) {
                    if (t->Refused) t->Refused(peer);
                });
                continue;
            }
            // The first connection is ours; the listener stops.
            s->setParent(nullptr);
            server->close();
            server->deleteLater();
            d->server = nullptr;
            d->wasConnected = true;
            d->attach(s);
            d->post([](TCPSocket* t) { t->Event_Connected(); });
            d->pull();
        }
    });
}

void TCPSocket::Write(const std::string& data) {
    if (ProgramClosed()) return;  // the program has ended: nothing more goes out
    if (!IsConnected()) return d_->fail(ErrInvalidState);
    QTcpSocket* s = d_->sock;
    if (data.empty()) {
        if (s->bytesToWrite() == 0) d_->post([](TCPSocket* t) { t->Event_SendComplete(false); });
        return;
    }
    if (s->write(data.data(), static_cast<qint64>(data.size())) < 0) d_->fail(errorCode(s->error(), true));
}

std::string TCPSocket::ReadAll() {
    d_->pull();
    std::string out;
    out.swap(d_->in);
    return out;
}

std::string TCPSocket::Lookahead() const {
    d_->pull();
    return d_->in;
}

void TCPSocket::Disconnect() { d_->reset(); }

void TCPSocket::Close() { d_->reset(); }

bool TCPSocket::IsConnected() const { return d_->sock && d_->sock->state() == QAbstractSocket::ConnectedState; }

bool TCPSocket::IsListening() const { return d_->server && d_->server->isListening(); }

std::string TCPSocket::LocalAddress() const {
    if (d_->sock) {
        const QHostAddress a = d_->sock->localAddress();
        if (!a.isNull() && a != QHostAddress(QHostAddress::AnyIPv4)) return ipv4Text(a);
    }
    if (NetworkInterface_ && !NetworkInterface_->IPAddress.empty()) return NetworkInterface_->IPAddress;
    return "0.0.0.0";
}

std::string TCPSocket::RemoteAddress() const {
    if (!d_->sock) return "0.0.0.0";
    return ipv4Text(d_->sock->peerAddress());
}

int TCPSocket::RemotePort() const { return d_->sock ? d_->sock->peerPort() : 0; }

} // namespace rb
