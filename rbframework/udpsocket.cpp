/*
 * Binds a QUdpSocket to an IPv4 port, queues incoming datagrams and raises DataAvailable once for
 * each one queued, and reports failures through Error. Every event is posted to the application
 * object and carries a weak reference to the current token, so events posted before a Close or
 * before the socket's destruction are dropped. Write binds the socket first if it is not bound.
 * Read takes datagrams from the queue in arrival order.
 */
#include "rbframework/udpsocket.h"

#include "rbframework/application.h"
#include "rbframework/eventgate.h"
#include "rbframework/network.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QVariant>

#include <deque>

namespace rb {

namespace {
// Datagrams kept unread before new ones are dropped: a flood cannot grow
// the queue without bound.
constexpr size_t kMaxQueued = 10000;

// Any Qt error not listed here is reported as ErrOpenDriver.
int errorCode(QAbstractSocket::SocketError e) {
    switch (e) {
    case QAbstractSocket::AddressInUseError: return UDPSocket::ErrAddressInUse;
    case QAbstractSocket::HostNotFoundError: return UDPSocket::ErrNameResolution;
    case QAbstractSocket::UnsupportedSocketOperationError:
    case QAbstractSocket::OperationError: return UDPSocket::ErrInvalidState;
    default: return UDPSocket::ErrOpenDriver;
    }
}
} // namespace

struct UDPSocket::Impl {
    QUdpSocket* sock = nullptr;
    QMetaObject::Connection readConn;
    std::deque<Datagram> queue;
    // Events are posted to the application object and run only while the
    // token of their generation lives: Close and the destructor renew or drop
    // it, so no event of an old binding (or of a deleted socket) is raised.
    std::shared_ptr<int> token = std::make_shared<int>(0);

    // The weak pointer expires when Close replaces the token, or when the Impl dies with the
    // socket, so the raw self pointer is used only while this generation is alive.
    void post(UDPSocket* self, std::function<void(UDPSocket*)> fn) {
        std::weak_ptr<int> alive = token;
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, self, fn = std::move(fn)] {
                if (alive.expired()) return;
                fn(self);
            },
            Qt::QueuedConnection);
    }

    // The read handler is disconnected before close so that no further readyRead reaches the
    // queue. Clearing sock makes a second call do nothing, and makes Port and IsConnected fall
    // back to the unbound answers.
    void release() {
        if (!sock) return;
        QObject::disconnect(readConn);
        sock->close();
        sock->deleteLater();
        sock = nullptr;
    }
};

UDPSocket::UDPSocket(Window*) : d_(std::make_unique<Impl>()) {}

UDPSocket::~UDPSocket() { d_->release(); }

// When bound, this reports the port actually in use; if port 0 was requested, that is the port the
// system chose.
int UDPSocket::Port() const {
    if (d_->sock && d_->sock->state() == QAbstractSocket::BoundState) return d_->sock->localPort();
    return port_;
}

void UDPSocket::Port(int p) { port_ = p; }

// This is applied now to a bound socket, and Connect applies it again to each new one.
void UDPSocket::RouterHops(int h) {
    routerHops_ = h;
    if (d_->sock) d_->sock->setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(h));
}

void UDPSocket::SendToSelf(bool s) {
    sendToSelf_ = s;
    if (d_->sock) d_->sock->setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(s ? 1 : 0));
}

// lastError_ is set at once, but Error is raised later, from the event loop. For example, port
// 70000 fails with ErrInvalidPort before any socket is created.
void UDPSocket::Connect() {
    Close();
    auto fail = [this](int code) {
        lastError_ = code;
        d_->post(this, [code](UDPSocket* s) { if (s->Error) s->Error(code); });
    };
    if (port_ < 0 || port_ > 65535) return fail(ErrInvalidPort);
    auto* sock = new QUdpSocket();
    // Not shared: a port that another socket holds makes the bind fail.
    if (!sock->bind(QHostAddress::AnyIPv4, static_cast<quint16>(port_), QAbstractSocket::DontShareAddress)) {
        const int code = errorCode(sock->error());
        delete sock;
        return fail(code);
    }
    d_->sock = sock;
    sock->setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(routerHops_));
    sock->setSocketOption(QAbstractSocket::MulticastLoopbackOption, QVariant(sendToSelf_ ? 1 : 0));
    Impl* d = d_.get();
    // Drains every pending datagram. Once 10000 are queued, further ones are still read and then
    // discarded. An invalid datagram stops the drain.
    d->readConn = QObject::connect(sock, &QUdpSocket::readyRead, sock, [this, d, sock] {
        while (sock->hasPendingDatagrams()) {
            QNetworkDatagram nd = sock->receiveDatagram();
            if (!nd.isValid()) break;
            if (d->queue.size() >= kMaxQueued) continue;
            const QByteArray data = nd.data();
            d->queue.push_back(Datagram{ipv4Text(nd.senderAddress()), nd.senderPort(),
                                        std::string(data.constData(), static_cast<size_t>(data.size()))});
            d->post(this, [](UDPSocket* s) {
                // Raised once per datagram; one already taken by an earlier
                // Read raises nothing.
                if (s->d_->queue.empty()) return;
                RunHandler(HandlerName(typeid(*s), "DataAvailable"), s->DataAvailable);
            });
        }
    });
}

// The new token expires every DataAvailable and Error event already posted.
void UDPSocket::Close() {
    d_->release();
    d_->queue.clear();
    d_->token = std::make_shared<int>(0);
}

bool UDPSocket::IsConnected() const { return d_->sock && d_->sock->state() == QAbstractSocket::BoundState; }

// The address must be an IPv4 literal; a host name such as "localhost" fails with
// ErrNameResolution. Port 0 is rejected.
void UDPSocket::Write(const Datagram& dg) {
    if (ProgramClosed()) return;  // the program has ended: nothing more goes out
    auto fail = [this](int code) {
        lastError_ = code;
        d_->post(this, [code](UDPSocket* s) { if (s->Error) s->Error(code); });
    };
    if (!IsConnected()) {
        Connect();
        if (!IsConnected()) return;  // Connect has reported why
    }
    QHostAddress to;
    if (!to.setAddress(QString::fromStdString(dg.Address)) || to.protocol() != QAbstractSocket::IPv4Protocol)
        return fail(ErrNameResolution);
    if (dg.Port < 1 || dg.Port > 65535) return fail(ErrInvalidPort);
    const QByteArray bytes(dg.Data.data(), static_cast<qsizetype>(dg.Data.size()));
    // A failed send is reported only through lastError_ and Error; Write itself returns nothing.
    if (d_->sock->writeDatagram(bytes, to, static_cast<quint16>(dg.Port)) < 0) fail(errorCode(d_->sock->error()));
}

// Returns nullopt when the queue is empty.
std::optional<Datagram> UDPSocket::Read() {
    if (d_->queue.empty()) return std::nullopt;
    Datagram dg = std::move(d_->queue.front());
    d_->queue.pop_front();
    return dg;
}

int UDPSocket::PacketsAvailable() const { return static_cast<int>(d_->queue.size()); }

} // namespace rb
