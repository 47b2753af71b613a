// Test hosts on a private network, each with its own system D-Bus and avahi-daemon (the script
// red_avahi.sh beside this file builds them). A client in the test process reaches a host's daemon
// through that host's bus alone; programs that must also be on the host's network are started in
// its namespace.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "entorno.hpp"

class Red_Avahi {
public:
    // Hosts by name; a name written "-x" makes host x without an avahi-daemon, "x/2" puts host x on
    // segment 2 ("-x/2": both). Check Lista(). With no segment marked every host is on one bridge at
    // 10.77.0.n (n its place in the list, from 1). With any marked, the bridges' namespace Router()
    // forwards between segments: segment S is 10.77.(S-1).0/24 with the router at .254, the default
    // route of every host on it; unmarked hosts are on segment 1. mDNS stays within a segment, TCP
    // crosses. Every other member takes the bare name ("x").
    explicit Red_Avahi(const std::vector<std::string> &hosts);
    ~Red_Avahi();
    Red_Avahi(const Red_Avahi &) = delete;
    Red_Avahi &operator=(const Red_Avahi &) = delete;

    bool Lista() const { return lista; }
    const std::string &Error() const { return error; }  // why it is not ready

    std::string Bus(const std::string &host) const;        // "unix:path=..."
    std::string Namespace(const std::string &host) const;
    std::string Ip(const std::string &host) const;
    int Segmento(const std::string &host) const;  // 1 for a host with no mark
    std::string Router() const { return Namespace("sw"); }  // the bridges' namespace (a router with segments)
    // The shell prefix that runs a command on a host: its network and its bus.
    std::string En(const std::string &host) const;
    // Runs `f` on a thread of its own inside the host's network namespace, and waits for it: the
    // sockets it opens are the host's (a Peer_Guionizado there reaches the copy on that host at
    // 127.0.0.1) and serve from any thread afterwards. False when the namespace could not be joined.
    bool Desde(const std::string &host, const std::function<void()> &f) const;
    bool Iniciar_Avahi(const std::string &host);
    // The process id of a host's daemon, "avahi" or "dbus"; 0 if none runs.
    pid_t Pid(const std::string &host, const std::string &que) const;
    void Parar_Avahi(const std::string &host);
    // Gives a host a second address `ip` on its segment. On veth0 beside the first, its daemon
    // announces both. With `interfaz_propia` it goes on an interface of its own (veth1) and the daemon
    // announces on that one alone: the others know the host only by the second address, while it
    // still calls from the first. False when it could not be set up. Quitar_Segunda_Direccion undoes
    // either, and starts every daemon again, so that none remembers the address.
    bool Segunda_Direccion(const std::string &host, const std::string &ip, bool interfaz_propia);
    void Quitar_Segunda_Direccion(const std::string &host, const std::string &ip);
    // The services of `tipo` a host's daemon resolves now, as avahi-browse -rpt lists them ('=' lines).
    // A daemon that does not answer within 10 s fails the running test, unless `exigir` is false
    // (a wait that asks again): then it resolves none.
    std::vector<std::string> Resueltos(const std::string &host, const std::string &tipo = "_parlox._tcp",
                                       bool exigir = true);

private:
    Directorio_Temporal dir;
    bool lista = false;
    std::string error;
};

// `nombre` with the running test's number folded in (Numero_Prueba, entorno.hpp): what a test
// announces on the network, service or host name, is its own. A daemon's cache may still hold what
// an earlier test announced (its goodbye not yet taken in, or lost on a loaded machine); a test that
// reused the name would meet that announcement as if it were its own.
std::string Nombre_Propio(const std::string &nombre);

// The script's path in the source tree.
std::string Guion_Red_Avahi();
