// The stream-socket operations the peer network needs, over POSIX sockets. The rest of the program
// sees plain int handles and these calls; no other file includes a socket header.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

constexpr int SOCKET_INVALIDO = -1;

// Last error after a connect that finds the connection up. Linux reports a repeated connect on an
// established socket either as success or as EISCONN; both read as this.
constexpr int SOCKET_YA_CONECTADO = EISCONN;
// Last error of a receive or send that ran out of time.
constexpr int SOCKET_TIEMPO_AGOTADO = ETIMEDOUT;

// A send never holds the thread longer: a peer that stops reading must not freeze the program.
constexpr int ESPERA_ENVIO_MS = 1000;

constexpr std::uint32_t IP_CUALQUIERA = 0;  // the wildcard address, for a listener

struct Direccion_IPv4 {
    std::uint32_t ip;      // host byte order
    std::uint16_t puerto;  // host byte order
};

// Nothing to start on POSIX; 0 means ready.
int Socket_Iniciar();
// A TCP/IPv4 socket in blocking mode, or SOCKET_INVALIDO.
int Socket_Crear();
void Socket_Cerrar(int sock);

// Binds with reuse-address set first, so a restart is not refused by connections still in
// TIME_WAIT; a live listener on the port still makes it fail. 0 or -1.
int Socket_Enlazar(int sock, const Direccion_IPv4 *dir);
int Socket_Escuchar(int sock, int cola);  // 0 or -1
// The connected socket, in blocking mode, and the peer's address; SOCKET_INVALIDO when nothing
// could be accepted.
int Socket_Aceptar(int sock, Direccion_IPv4 *remota);
// 0 when the connection is up (last error SOCKET_YA_CONECTADO); -1 otherwise, with the last error
// telling why (EINPROGRESS/EALREADY while a non-blocking connect is pending).
int Socket_Conectar(int sock, const Direccion_IPv4 *dir);

// Non-blocking switch: later connects and accepts on the socket do not wait (1) or do (0).
void Socket_No_Bloqueante(int sock, int activar);
// Small writes go out at once rather than waiting for the peer's acknowledgement of the last one
// (no Nagle): a handshake's flights of several small records do not wait for a delayed ACK.
void Socket_Sin_Agrupar(int sock);

// Sends all `largo` bytes or fails: the result is `largo`, or -1 when the connection is broken or
// the bytes could not all go out within ESPERA_ENVIO_MS. Never raises SIGPIPE.
int Socket_Enviar(int sock, const void *datos, std::size_t largo);
// The same bytes on each of the `n` handles, all of them served within one wait of `espera_ms`, so
// many stuck peers cost that wait once. errores[i] is 0 when handle i took every byte,
// SOCKET_TIEMPO_AGOTADO when it had not by the end of the wait, else the error that broke it. The
// number of handles that took every byte. Never raises SIGPIPE.
int Socket_Enviar_Varios(const int *socks, int *errores, int n, const void *datos, std::size_t largo,
                         int espera_ms);
// What the socket takes of `datos` now, without waiting: a count above 0, or -1 with the last error
// (EAGAIN when it takes nothing now). For a caller that keeps the rest for later.
int Socket_Enviar_Ahora(int sock, const void *datos, std::size_t largo);
// The next close resets the connection and drops whatever is still queued to send on it, so the
// peer never gets the rest of a text that did not all go out.
void Socket_Descartar_Pendiente(int sock);
// One receive of at most `max` bytes, waiting up to `espera_ms` for something to arrive (0: take
// what is there now). A count above 0; 0 when the peer closed; -1 on error or when nothing arrived
// in time (last error SOCKET_TIEMPO_AGOTADO, or EAGAIN for espera_ms 0).
int Socket_Recibir(int sock, void *area, std::size_t max, int espera_ms);

// Up to `max` of the bytes that have arrived, left in place for the next receive; no wait. A count
// above 0; 0 when the peer closed; -1 otherwise (last error EAGAIN when nothing has arrived yet).
int Socket_Mirar(int sock, void *area, std::size_t max);

// Waits up to `espera_ms` until one of the `n` handles is readable (or closed, or in error), and
// sets listos[i] to 1 or 0 for each. Any handle value works. The number ready, or -1 when the wait
// itself fails. With n 0 it returns 0 at once.
int Socket_Esperar_Lectura(const int *socks, int *listos, int n, int espera_ms);

// The same wait for room to send: listos[i] is 1 when handle i takes bytes now (or is closed, or in
// error).
int Socket_Esperar_Escritura(const int *socks, int *listos, int n, int espera_ms);
// The same for each handle that has escritura[i] set: ready when it can be written to, which is
// when a non-blocking connect ends either way.
int Socket_Esperar_Listos(const int *socks, const int *escritura, int *listos, int n, int espera_ms);

// Both ends of a connected socket. 1, or 0 when it is not connected.
int Socket_Extremos(int sock, Direccion_IPv4 *local, Direccion_IPv4 *remota);
// The local address the system would send from to reach `destino`; nothing goes on the wire.
// 1, or 0 when there is no route.
int Socket_Origen_Hacia(const Direccion_IPv4 *destino, Direccion_IPv4 *local);

int Socket_Ultimo_Error();  // of the calling thread

// Strict dotted-decimal IPv4 text only. 1, or 0 when the text is anything else.
int Socket_Texto_A_Direccion(const char *texto, std::uint16_t puerto, Direccion_IPv4 *dir);
// Dotted-decimal text of the address, cut to `tam` bytes.
void Socket_Direccion_A_Texto(const Direccion_IPv4 *dir, char *area, std::size_t tam);

// The machine's host name, terminated within `tam` bytes. 1, or 0 when there is none.
int Socket_Nombre_Equipo(char *area, std::size_t tam);
// 1 when the dotted IPv4 `ip` is an address of one of this host's interfaces now, 0 when it is
// not (or cannot be told).
int Socket_Direccion_Propia(const char *ip);
