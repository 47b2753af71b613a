/*
 * Plays the far end of a TCP connection over IPv4 loopback with plain sockets. It holds one
 * connection and one listening socket at a time, each -1 when absent, and opening a new one closes
 * the one before. The receiving steps go through Recibir, which polls up to a time limit and then
 * reads without blocking, and the two Saludo methods chain the steps into a set-up that stops at
 * the first failure. No lock guards the descriptors, so while a script started by Guion is
 * running, the steps belong to its thread until Terminar has joined it.
 */
#include "peer_guionizado.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

using Reloj = std::chrono::steady_clock;

static sockaddr_in Loopback(int puerto)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons((uint16_t)puerto);
    return sa;
}

// 1 readable (or closed), 0 out of time, -1 error.
static int Esperar_Lectura(int fd, int ms)
{
    // The deadline is fixed once, so a poll interrupted by a signal resumes with the time left and
    // not with the whole wait again.
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
        pollfd p = {fd, POLLIN, 0};
        // A negative time-out would make poll wait for ever, so a passed deadline becomes 0, which
        // still reports data already there.
        int r = poll(&p, 1, resta > 0 ? (int)resta : 0);
        if (r >= 0 || errno != EINTR)
            return r;
    }
}

Peer_Guionizado::~Peer_Guionizado()
{
    // The script uses the descriptors, so it is joined before they close; destroying a thread
    // still joinable would also end the process.
    Terminar();
    Cerrar();
    Cerrar_Escucha();
}

bool Peer_Guionizado::Conectar(int puerto) { return Conectar_Desde("127.0.0.1", puerto); }

bool Peer_Guionizado::Conectar_Desde(const std::string &origen, int puerto)
{
    Cerrar();
    conexion = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conexion < 0)
        return false;
    // Binding before connect fixes the source address the other side sees; port 0 leaves the
    // source port to the kernel.
    sockaddr_in desde = Loopback(0);
    if (inet_pton(AF_INET, origen.c_str(), &desde.sin_addr) != 1 || bind(conexion, (sockaddr *)&desde, sizeof desde) != 0) {
        Cerrar();
        return false;
    }
    sockaddr_in sa = Loopback(puerto);
    if (connect(conexion, (sockaddr *)&sa, sizeof sa) != 0) {
        Cerrar();
        return false;
    }
    return true;
}

bool Peer_Guionizado::Escuchar(int puerto)
{
    Cerrar_Escucha();
    escucha = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (escucha < 0)
        return false;
    int si = 1;
    // Without it, bind can fail while connections of an earlier test on the same port are still in
    // TIME_WAIT.
    setsockopt(escucha, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in sa = Loopback(puerto);
    if (bind(escucha, (sockaddr *)&sa, sizeof sa) != 0 || listen(escucha, 10) != 0) {
        Cerrar_Escucha();
        return false;
    }
    return true;
}

int Peer_Guionizado::Puerto_Escucha() const
{
    // Asks the kernel, so after Escuchar(0) it gives the port really assigned.
    sockaddr_in sa;
    socklen_t largo = sizeof sa;
    if (escucha < 0 || getsockname(escucha, (sockaddr *)&sa, &largo) != 0)
        return -1;
    return ntohs(sa.sin_port);
}

bool Peer_Guionizado::Aceptar_Tal_Cual(int ms)
{
    Cerrar();
    if (escucha < 0 || Esperar_Lectura(escucha, ms) != 1)
        return false;
    conexion = accept4(escucha, NULL, NULL, SOCK_CLOEXEC);
    return conexion >= 0;
}

bool Peer_Guionizado::Aceptar(int ms)
{
    auto fin = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // The connections turned away share one deadline; at 0 left, one already queued is still
        // taken.
        int resta = (int)std::chrono::duration_cast<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
        if (!Aceptar_Tal_Cual(std::max(resta, 0)))
            return false;
        // A copy that speaks only plain reads a TLS ClientHello as a wrong key and closes.
        unsigned char primero;
        // MSG_PEEK leaves the byte queued for the next Recibir. A connection that stays silent for
        // a second, or closes, is handed over as it is.
        if (Esperar_Lectura(conexion, 1000) != 1 || recv(conexion, &primero, 1, MSG_PEEK) != 1 || primero != 0x16)
            return true;
        Recibir(12, 0);
        Cerrar();
    }
}

bool Peer_Guionizado::Enviar(const std::string &bytes)
{
    size_t enviado = 0;
    while (enviado < bytes.size()) {
        // Sending may take only part: of 100 bytes, 60 may go first and the loop sends the other
        // 40. MSG_NOSIGNAL turns a closed far end into a false result, not a SIGPIPE.
        ssize_t n = send(conexion, bytes.data() + enviado, bytes.size() - enviado, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        enviado += (size_t)n;
    }
    return true;
}

Recepcion Peer_Guionizado::Recibir(size_t max, int ms)
{
    if (conexion < 0 || Esperar_Lectura(conexion, ms) != 1)
        return {-1, ""};
    std::string area(max, '\0');
    // `max` must be above zero, as a receive of no bytes returns 0, which callers take for a
    // close.
    ssize_t n = recv(conexion, area.data(), max, MSG_DONTWAIT);
    if (n < 0)
        // Closing with bytes still unread sends a reset instead of a FIN: a close all the same.
        return {errno == ECONNRESET ? 0 : -1, ""};
    area.resize((size_t)n);
    return {(int)n, area};
}

std::string Peer_Guionizado::Recibir_Todo(size_t total, int ms)
{
    std::string datos;
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    while (datos.size() < total) {
        auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
        if (resta <= 0)
            break;
        // Asks only for what is missing, so bytes beyond `total` stay queued for the next step.
        Recepcion r = Recibir(total - datos.size(), (int)resta);
        if (r.resultado <= 0)
            break;
        datos += r.datos;
    }
    return datos;
}

bool Peer_Guionizado::Esperar_Cierre(int ms)
{
    auto fin = Reloj::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
        if (resta <= 0)
            return false;
        Recepcion r = Recibir(4096, (int)resta);
        // Only 0 counts as a close; -1, a time-out or an error, gives false.
        if (r.resultado <= 0)
            return r.resultado == 0;
    }
}

void Peer_Guionizado::Cerrar()
{
    if (conexion >= 0)
        close(conexion);
    conexion = -1;
}

void Peer_Guionizado::Cortar()
{
    if (conexion < 0)
        return;
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset.
    linger l = {1, 0};
    setsockopt(conexion, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Cerrar();
}

void Peer_Guionizado::Cerrar_Escucha()
{
    if (escucha >= 0)
        close(escucha);
    escucha = -1;
}

Saludo Peer_Guionizado::Saludo_Entrante(const std::string &llave, const std::string &nick, int ms)
{
    Saludo s;
    s.conectado = Conectar() && Enviar(llave);
    if (!s.conectado)
        return s;
    s.llave = Recibir(12, ms);
    // The key has to come whole in one receive: a first piece of 5 bytes ends the set-up here,
    // with those 5 kept in the result.
    if (s.llave.resultado != 12 || !Enviar(nick))
        return s;
    s.nick = Recibir(255, ms);
    return s;
}

Saludo Peer_Guionizado::Saludo_Saliente(const std::string &eco, const std::string &nick, int ms)
{
    Saludo s;
    s.conectado = Aceptar(ms);
    if (!s.conectado)
        return s;
    s.llave = Recibir(12, ms);
    if (s.llave.resultado != 12 || !Enviar(eco))
        return s;
    s.nick = Recibir(255, ms);
    // The nick goes out only after the program's has arrived. Its sending is not reported, as the
    // result holds only what was received.
    if (s.nick.resultado > 0)
        Enviar(nick);
    return s;
}

void Peer_Guionizado::Guion(std::function<void(Peer_Guionizado &)> guion)
{
    // Assigning over a thread still joinable would end the process, so any earlier script is
    // waited for. The flag drops before the new thread starts, or a quick script's `true` could be
    // overwritten.
    Terminar();
    terminado = false;
    hilo = std::thread([this, guion] {
        guion(*this);
        terminado = true;
    });
}

void Peer_Guionizado::Terminar()
{
    if (hilo.joinable())
        hilo.join();
}
