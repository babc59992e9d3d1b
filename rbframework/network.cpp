#include "rbframework/network.h"

#include "rbframework/qtutil.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <cstdlib>
#include <set>
#include <vector>

namespace rb {

namespace {

// An empty set means no filter. Names are trimmed and empty parts skipped: "eth0, ,wlan0" gives
// {eth0, wlan0}.
std::set<std::string> allowedNames() {
    std::set<std::string> names;
    const char* env = std::getenv("PELLORA_INTERFACES");
    if (!env || !*env) return names;
    for (const QString& n : QString::fromUtf8(env).split(',', Qt::SkipEmptyParts)) names.insert(ss(n.trimmed()));
    return names;
}

bool listed(const QNetworkInterface& ni, const std::set<std::string>& allowed) {
    const auto f = ni.flags();
    // The loopback flag and the loopback type are checked separately; either one excludes the
    // interface.
    if (!(f & QNetworkInterface::IsUp) || (f & QNetworkInterface::IsLoopBack)) return false;
    if (ni.type() == QNetworkInterface::Loopback) return false;
    return allowed.empty() || allowed.count(ss(ni.name())) > 0;
}

struct Listed {
    NetworkInterface rec;
    bool running = false;
};

std::vector<Listed> listInterfaces() {
    std::vector<Listed> out;
    const auto allowed = allowedNames();
    for (const QNetworkInterface& ni : QNetworkInterface::allInterfaces()) {
        if (!listed(ni, allowed)) continue;
        Listed l;
        l.rec.Name = ss(ni.name());
        l.rec.MACAddress = ss(ni.hardwareAddress());
        // These defaults stay when no IPv4 entry exists; the loop below keeps only the first IPv4
        // entry and ignores any later one.
        l.rec.IPAddress = "0.0.0.0";
        l.rec.SubnetMask = "0.0.0.0";
        for (const QNetworkAddressEntry& e : ni.addressEntries()) {
            if (e.ip().protocol() != QAbstractSocket::IPv4Protocol) continue;
            l.rec.IPAddress = ipv4Text(e.ip());
            l.rec.SubnetMask = ipv4Text(e.netmask());
            break;
        }
        l.running = (ni.flags() & QNetworkInterface::IsRunning) != 0;
        out.push_back(std::move(l));
    }
    return out;
}

} // namespace

std::string ipv4Text(const QHostAddress& a) {
    bool ok = false;
    // The ok flag is false for anything that is not IPv4 or IPv4-mapped; rebuilding from the
    // number gives plain dotted text without a "::ffff:" prefix.
    const quint32 v = a.toIPv4Address(&ok);
    if (!ok) return "0.0.0.0";
    return ss(QHostAddress(v).toString());
}

int NetworkInterfaceCount() { return static_cast<int>(listInterfaces().size()); }

NetworkInterface GetNetworkInterface(int i) {
    const auto all = listInterfaces();
    // A negative index is also out of range.
    if (i < 0 || i >= static_cast<int>(all.size())) return NetworkInterface{"0.0.0.0", "0.0.0.0", "", ""};
    return all[static_cast<size_t>(i)].rec;
}

bool NetworkIsConnected() {
    if (const char* env = std::getenv("PELLORA_NETWORK_CONNECTED"); env && *env) return std::string(env) != "0";
    // A link that is up and running counts, also while it still waits for
    // its address: that is when a caller waits for one.
    for (const Listed& l : listInterfaces())
        if (l.running) return true;
    return false;
}

std::string BroadcastAddress() {
    const char* env = std::getenv("PELLORA_BROADCAST_ADDR");
    if (env && *env) return env;
    return "255.255.255.255";
}

} // namespace rb
