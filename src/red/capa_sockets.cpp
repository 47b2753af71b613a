/*
 * Wraps IPv4 TCP sockets for Linux: creating, listening, connecting, sending, receiving and
 * waiting for readiness. Addresses pass through the layer in host byte order and are turned to
 * network order only at the system calls. Sends and receives never block in the call itself; a
 * wait happens in poll, against a deadline where signals could stretch it. Failing socket
 * operations mostly leave their error in a per-thread variable, which Socket_Ultimo_Error hands
 * back and which success does not clear, so it means something only right after a failure.
 */
#include "capa_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "util.hpp"

// errno is overwritten by any later call (a printf, a sleep); the caller asks for the error after
// those, so each operation keeps its own copy.
static thread_local int ultimo_error;

// Takes the error as an argument so that errno is read at the failing call, and returns -1 so that
// a caller can record and leave in one statement.
static int Fallo(int error)
{
    ultimo_error = error;
    return -1;
}

static sockaddr_in A_Sockaddr(const Direccion_IPv4 *dir)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(dir->ip);
    sa.sin_port = htons(dir->puerto);
    return sa;
}

static void De_Sockaddr(const sockaddr_in *sa, Direccion_IPv4 *dir)
{
    dir->ip = ntohl(sa->sin_addr.s_addr);
    dir->puerto = ntohs(sa->sin_port);
}

using Reloj = std::chrono::steady_clock;

// Never negative, because poll takes a negative time as "wait for ever". The cast drops fractions:
// with 0.9 ms left it gives 0, so a wait can end just under a millisecond early.
static int Ms_Hasta(Reloj::time_point fin)
{
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fin - Reloj::now()).count();
    return resta > 0 ? (int)resta : 0;
}

// Waits for `eventos` on one socket until `fin`: 1 ready, 0 out of time, -1 error. A signal does
// not cut the wait short.
static int Esperar_Socket(int sock, short eventos, Reloj::time_point fin)
{
    for (;;) {
        pollfd p = {sock, eventos, 0};
        int r = poll(&p, 1, Ms_Hasta(fin));
        if (r >= 0)
            return r;
        if (errno != EINTR)
            return Fallo(errno);
    }
}

int Socket_Iniciar() { return 0; }

int Socket_Crear()
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return Fallo(errno);
    return sock;
}

void Socket_Cerrar(int sock) { close(sock); }

int Socket_Enlazar(int sock, const Direccion_IPv4 *dir)
{
    int si = 1;
    // Lets a restarted program bind its port again while old connections on it are still in
    // TIME_WAIT. It has to be set before bind.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &si, sizeof si);
    sockaddr_in sa = A_Sockaddr(dir);
    if (bind(sock, (sockaddr *)&sa, sizeof sa) != 0)
        return Fallo(errno);
    return 0;
}

int Socket_Escuchar(int sock, int cola)
{
    if (listen(sock, cola) != 0)
        return Fallo(errno);
    return 0;
}

int Socket_Aceptar(int sock, Direccion_IPv4 *remota)
{
    sockaddr_in sa;
    socklen_t largo;
    int nuevo;
    do {
        // accept4 overwrites the length, so it is set again for each try.
        largo = sizeof sa;
        nuevo = accept4(sock, (sockaddr *)&sa, &largo, SOCK_CLOEXEC);
    } while (nuevo < 0 && errno == EINTR);
    if (nuevo < 0)
        return Fallo(errno);
    De_Sockaddr(&sa, remota);
    return nuevo;
}

// On a non-blocking socket the first call normally returns -1 with EINPROGRESS. Calling again once
// the socket is ready gives the outcome, and EISCONN then counts as success.
int Socket_Conectar(int sock, const Direccion_IPv4 *dir)
{
    sockaddr_in sa = A_Sockaddr(dir);
    if (connect(sock, (sockaddr *)&sa, sizeof sa) == 0 || errno == EISCONN) {
        ultimo_error = SOCKET_YA_CONECTADO;
        return 0;
    }
    return Fallo(errno);
}

void Socket_No_Bloqueante(int sock, int activar)
{
    int flags = fcntl(sock, F_GETFL);
    if (flags < 0)
        return;
    // Changes only O_NONBLOCK; writing a bare value would clear the other status flags.
    fcntl(sock, F_SETFL, activar ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// Turns off Nagle's algorithm, so small messages leave at once instead of waiting to be joined
// with later ones.
void Socket_Sin_Agrupar(int sock)
{
    int si = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &si, sizeof si);
}

// Puts as much of the rest of `datos` on the socket as it takes now: 0 when everything has gone,
// EAGAIN when the socket is full, else the error that broke it. MSG_DONTWAIT keeps the time ours
// whatever the socket's mode; MSG_NOSIGNAL keeps a closed peer from ending the process.
static int Enviar_Lo_Que_Quepa(int sock, const char *datos, std::size_t largo, std::size_t *enviado)
{
    while (*enviado < largo) {
        ssize_t n = send(sock, datos + *enviado, largo - *enviado, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *enviado += (std::size_t)n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno;
        return EAGAIN;
    }
    return 0;
}

// Sends the same bytes to all the sockets under one shared deadline, so a slow peer does not hold
// up the others. Each socket keeps its own offset: if one takes 4 of 10 bytes, its next turn
// starts at byte 4. The result counts the sockets that got everything; errores[i] is 0 for those
// and the reason for the rest. A socket that timed out may already have taken part of the message.
int Socket_Enviar_Varios(const int *socks, int *errores, int n, const void *datos, std::size_t largo,
                         int espera_ms)
{
    const char *bytes = (const char *)datos;
    Reloj::time_point fin = Reloj::now() + std::chrono::milliseconds(espera_ms);
    std::vector<std::size_t> enviado(n, 0);
    // This first pass comes before any wait, so even a zero espera_ms sends what fits.
    for (int i = 0; i < n; i++)
        errores[i] = Enviar_Lo_Que_Quepa(socks[i], bytes, largo, &enviado[i]);

    std::vector<pollfd> esperan;
    std::vector<int> indices;
    for (;;) {
        esperan.clear();
        indices.clear();
        for (int i = 0; i < n; i++)
            if (errores[i] == EAGAIN) {
                // Only sockets still at EAGAIN are polled, so positions here differ from the
                // caller's; indices maps them back. With sockets 0 and 2 waiting, indices is {0,
                // 2}.
                esperan.push_back({socks[i], POLLOUT, 0});
                indices.push_back(i);
            }
        if (esperan.empty())
            break;
        int r = poll(esperan.data(), (nfds_t)esperan.size(), Ms_Hasta(fin));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            int error = r == 0 ? SOCKET_TIEMPO_AGOTADO : errno;
            for (int i : indices)
                errores[i] = error;
            break;
        }
        // Any event counts, not just POLLOUT: after a hang-up or an error, the next send brings
        // out the real error code.
        for (std::size_t k = 0; k < esperan.size(); k++)
            if (esperan[k].revents != 0)
                errores[indices[k]] = Enviar_Lo_Que_Quepa(socks[indices[k]], bytes, largo, &enviado[indices[k]]);
    }

    int completos = 0;
    for (int i = 0; i < n; i++)
        completos += errores[i] == 0 ? 1 : 0;
    return completos;
}

int Socket_Enviar(int sock, const void *datos, std::size_t largo)
{
    int error;
    if (Socket_Enviar_Varios(&sock, &error, 1, datos, largo, ESPERA_ENVIO_MS) == 1)
        return (int)largo;
    return Fallo(error);
}

// A partial send returns its count and holds back the error, which the next call will meet again.
// -1 means that nothing went, with EAGAIN when the socket was full.
int Socket_Enviar_Ahora(int sock, const void *datos, std::size_t largo)
{
    std::size_t enviado = 0;
    int error = Enviar_Lo_Que_Quepa(sock, (const char *)datos, largo, &enviado);
    if (enviado > 0 || error == 0)
        return (int)enviado;
    return Fallo(error);
}

void Socket_Descartar_Pendiente(int sock)
{
    // Lingering with a zero time makes the later close drop unsent data and reset the connection.
    // Nothing is closed here.
    linger corte = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_LINGER, &corte, sizeof corte);
}

// 0 means that the peer closed its side. With espera_ms at 0 or less there is no wait, and an
// empty socket gives -1 with EAGAIN.
int Socket_Recibir(int sock, void *area, std::size_t max, int espera_ms)
{
    if (espera_ms > 0) {
        int r = Esperar_Socket(sock, POLLIN, Reloj::now() + std::chrono::milliseconds(espera_ms));
        if (r < 0)
            return -1;
        if (r == 0)
            return Fallo(SOCKET_TIEMPO_AGOTADO);
    }
    ssize_t n;
    do
        n = recv(sock, area, max, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return Fallo(errno);
    return (int)n;
}

// MSG_PEEK leaves the bytes queued, so the next receive gets them again.
int Socket_Mirar(int sock, void *area, std::size_t max)
{
    ssize_t n;
    do
        n = recv(sock, area, max, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return Fallo(errno);
    return (int)n;
}

// A null `escritura` means that all wait for reading. Hang-ups and errors count as ready, so the
// caller's next operation finds them out. On a time-out, signal or failure, each entry of listos
// is 0.
int Socket_Esperar_Listos(const int *socks, const int *escritura, int *listos, int n, int espera_ms)
{
    if (n <= 0)
        return 0;
    // poll, not select: select cannot take a handle above 1023.
    std::vector<pollfd> p(n);
    for (int i = 0; i < n; i++)
        p[i] = {socks[i], (short)(escritura && escritura[i] ? POLLOUT : POLLIN), 0};
    int r = poll(p.data(), (nfds_t)n, espera_ms);
    if (r < 0 && errno == EINTR)
        r = 0;  // a signal is not a failed wait; the next tick looks again
    for (int i = 0; i < n; i++)
        listos[i] = r > 0 && (p[i].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (r < 0)
        return Fallo(errno);
    return r;
}

int Socket_Esperar_Lectura(const int *socks, int *listos, int n, int espera_ms)
{
    return Socket_Esperar_Listos(socks, NULL, listos, n, espera_ms);
}

int Socket_Esperar_Escritura(const int *socks, int *listos, int n, int espera_ms)
{
    // A negative n would turn into a huge vector size, hence the clamp to 0.
    std::vector<int> escritura(n > 0 ? n : 0, 1);
    return Socket_Esperar_Listos(socks, escritura.data(), listos, n, espera_ms);
}

int Socket_Extremos(int sock, Direccion_IPv4 *local, Direccion_IPv4 *remota)
{
    sockaddr_in a, b;
    socklen_t la = sizeof a, lb = sizeof b;
    // Fallo gives -1, so adding 1 records the error and returns 0, this function's value for
    // failure.
    if (getsockname(sock, (sockaddr *)&a, &la) != 0 || getpeername(sock, (sockaddr *)&b, &lb) != 0)
        return Fallo(errno) + 1;
    De_Sockaddr(&a, local);
    De_Sockaddr(&b, remota);
    return 1;
}

// Finds which local address the system would use to reach `destino`. Connecting a datagram socket
// sends no packet, and getsockname then reads the source address chosen.
int Socket_Origen_Hacia(const Direccion_IPv4 *destino, Direccion_IPv4 *local)
{
    // A datagram socket's connect only picks the route.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return Fallo(errno) + 1;
    sockaddr_in sa = A_Sockaddr(destino), propia;
    socklen_t largo = sizeof propia;
    int ok = connect(s, (sockaddr *)&sa, sizeof sa) == 0 && getsockname(s, (sockaddr *)&propia, &largo) == 0;
    if (ok)
        De_Sockaddr(&propia, local);
    else
        ultimo_error = errno;
    // Closed only after errno has been saved, since close may overwrite it.
    close(s);
    return ok;
}

int Socket_Ultimo_Error() { return ultimo_error; }

// Accepts only full dotted-decimal text: a host name or "10.1" returns 0 and leaves `dir`
// untouched.
int Socket_Texto_A_Direccion(const char *texto, std::uint16_t puerto, Direccion_IPv4 *dir)
{
    in_addr a;
    if (inet_pton(AF_INET, texto, &a) != 1)
        return 0;
    dir->ip = ntohl(a.s_addr);
    dir->puerto = puerto;
    return 1;
}

void Socket_Direccion_A_Texto(const Direccion_IPv4 *dir, char *area, std::size_t tam)
{
    char texto[INET_ADDRSTRLEN];
    in_addr a;
    a.s_addr = htonl(dir->ip);
    if (inet_ntop(AF_INET, &a, texto, sizeof texto) == NULL)
        texto[0] = '\0';
    Copiar_Texto(area, tam, texto);
}

int Socket_Nombre_Equipo(char *area, std::size_t tam)
{
    // With tam at 0, tam - 1 would wrap round to a huge size.
    if (tam == 0)
        return 0;
    // gethostname may leave a cut name unterminated.
    if (gethostname(area, tam - 1) != 0) {
        ultimo_error = errno;
        area[0] = '\0';
        return 0;
    }
    area[tam - 1] = '\0';
    return area[0] != '\0';
}

int Socket_Direccion_Propia(const char *ip)
{
    in_addr buscada;
    if (inet_pton(AF_INET, ip, &buscada) != 1)
        return 0;
    ifaddrs *lista;
    if (getifaddrs(&lista) != 0)
        return 0;
    int propia = 0;
    // Both addresses are in network order, so they compare without a swap. Interfaces without an
    // address have a null ifa_addr, which must be tested first.
    for (ifaddrs *i = lista; i != NULL && !propia; i = i->ifa_next)
        propia = i->ifa_addr != NULL && i->ifa_addr->sa_family == AF_INET &&
                 ((const sockaddr_in *)i->ifa_addr)->sin_addr.s_addr == buscada.s_addr;
    freeifaddrs(lista);
    return propia;
}
