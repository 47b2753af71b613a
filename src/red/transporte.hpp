// Each peer connection's transport: the bytes of the socket as they are (plain), or TLS 1.3 with a
// key derived from the group key and ephemeral (EC)DHE (cifrado). The code above it sends texts,
// receives, asks what is still pending and closes the same way for both. Nothing here waits for the
// peer unless the caller gives a wait: the handshake goes step by step from a loop driven by
// readiness, and a record that did not all go out is finished later.
#pragma once

#include <cstddef>
#include <cstdint>

#include "derivacion.hpp"

constexpr int MAX_RECEPCION = 1024;          // plaintext bytes one receive takes at most
constexpr int MAX_TEXTO_CIFRADO = 16384;     // plaintext of one TLS record: a longer text is refused
// The line for a peer whose handshake failed on the key; %s is the peer's address or nick.
constexpr char TEXTO_LLAVE_INCORRECTA[] = "Llave incorrecta: la conexion con %s no se pudo cifrar\n";

struct Transporte;  // one per connection; owns the socket from creation to Transporte_Cerrar

enum Papel_Transporte { TRANSPORTE_CONECTA, TRANSPORTE_ACEPTA };

enum Paso_Negociacion {
    NEGOCIACION_HECHA,              // the connection is ready for texts
    NEGOCIACION_QUIERE_LEER,        // call again when the socket is readable
    NEGOCIACION_QUIERE_ESCRIBIR,    // call again when the socket takes bytes
    NEGOCIACION_LLAVE_INCORRECTA,   // the peer holds another group key
    NEGOCIACION_CERRADA,            // the peer closed or reset the connection before the end
    NEGOCIACION_FALLIDA,            // anything else: not TLS, a broken message, no agreement
    NEGOCIACION_TIEMPO_AGOTADO,     // the caller's limit passed first
};

// What the first byte of an accepted connection says about the peer.
enum Entrante {
    ENTRANTE_CIFRADO,    // a TLS record (0x16): a handshake is starting
    ENTRANTE_PLANO,      // anything else: the plain key, which is printable
    ENTRANTE_SIN_DATOS,  // nothing has arrived yet
    ENTRANTE_CERRADO,    // the peer closed or the connection broke without a byte
};

// Looks at the first byte without taking it; no wait.
Entrante Transporte_Mirar_Entrante(int sock);

// A transport over the connected socket `sock`, which it owns from now on. Plain is ready at once;
// TLS, with the pre-shared key `clave` derived from the group key (never the key itself), starts
// its handshake on the first Transporte_Negociar. NULL only when TLS cannot be set up (the socket
// is closed then).
Transporte *Transporte_Plano(int sock);
Transporte *Transporte_Cifrado(int sock, Papel_Transporte papel, const unsigned char clave[LONG_CLAVE_DERIVADA]);
// The connecting end of a file connection (transferencia.hpp): TLS as above, offering by ALPN the
// file protocol ("parlox-archivo/1") and not the room's. An accepting end offers both, so the one
// the caller offered is chosen.
Transporte *Transporte_Cifrado_Archivos(int sock, const unsigned char clave[LONG_CLAVE_DERIVADA]);

// One step of the handshake: never waits. `limite_us` is the caller's deadline on the clock of
// g_get_monotonic_time(); past it the result is NEGOCIACION_TIEMPO_AGOTADO. A failed handshake
// leaves the transport to be closed.
Paso_Negociacion Transporte_Negociar(Transporte *t, std::int64_t limite_us);

int Transporte_Socket(const Transporte *t);
int Transporte_Es_Cifrado(const Transporte *t);
// 1 once any byte came from the peer on a TLS transport: a copy that speaks only plain closes on
// the ClientHello without a word, while one that answered (a record, an alert) speaks TLS.
int Transporte_Oyo_Al_Otro(const Transporte *t);
// 1 once a TLS handshake chose the framed protocol (ALPN "parlox/2"): both ends offered it. 0 for
// a plain transport and for a peer of an older build, which offers nothing.
int Transporte_Enmarcado(const Transporte *t);
// 1 once a TLS handshake chose the file protocol: the call is a file connection, not a room link.
int Transporte_Para_Archivos(const Transporte *t);
// Whether TLS transports made from now on by the calling thread offer the framed protocol (1, the
// default). The tests turn it off to stand in for a copy of an older build.
void Transporte_Ofrecer_Enmarcado(int si);
// "TLS1.3 ECDHE-PSK" and the like once the handshake is over, "plano" for a plain transport.
void Transporte_Describir(const Transporte *t, char *area, std::size_t tam);

// Sends `datos` on each of the `n` transports, all within one wait of `espera_ms` for the sockets
// to take them, the way Socket_Enviar_Varios does; on a TLS transport each text is exactly one
// record. errores[i] is 0 when transport i took the text, SOCKET_TIEMPO_AGOTADO when part of it was
// still waiting at the end (kept: Transporte_Seguir_Envio finishes it, or the caller drops the
// peer with Transporte_Descartar_Pendiente), EMSGSIZE for a text too long for one TLS record, else
// the error that broke the connection. A text still waiting from before goes out first. The number
// of transports that took the text.
int Transporte_Enviar_Varios(Transporte *const *t, int *errores, int n, const void *datos, std::size_t largo,
                             int espera_ms);
// The same for one transport: `largo`, or -1 with the error in Transporte_Ultimo_Error().
int Transporte_Enviar(Transporte *t, const void *datos, std::size_t largo, int espera_ms);
// Puts out more of a text that did not all go out; never waits. 0 once nothing waits, -1 with the
// error (EAGAIN: call again when the socket takes bytes).
int Transporte_Seguir_Envio(Transporte *t);
int Transporte_Envio_Pendiente(const Transporte *t);  // 1 while part of a text waits to go out
// Bytes of texts waiting to go out (a record gnutls already holds not counted).
std::size_t Transporte_Bytes_Pendientes(const Transporte *t);

// One receive of at most `max` plaintext bytes, never more than MAX_RECEPCION, waiting up to
// `espera_ms` for something to arrive (0: take what is there now). A count above 0; 0 when the peer
// closed; -1 with the error in Transporte_Ultimo_Error() (EAGAIN with nothing there, or
// SOCKET_TIEMPO_AGOTADO after a wait; EPROTO for a broken TLS record).
int Transporte_Recibir(Transporte *t, void *area, std::size_t max, int espera_ms);
// 1 when plaintext already taken off the socket waits inside TLS: a receive gets it even though
// the socket does not poll readable.
int Transporte_Pendiente(const Transporte *t);

// For a TLS transport owned by one worker thread that streams bytes (file connections), never for
// a room link: neither waits, nor caps a receive at MAX_RECEPCION, nor keeps what did not go out.
// A receive of up to `max` plaintext bytes: a count above 0; 0 when the peer closed; -1 with the
// error (EAGAIN: nothing whole there now). A send of up to one record (16 KiB) of `datos`: the
// count taken, or -1 with the error; after EAGAIN the next send must be of the same bytes, for
// gnutls holds part of that record.
std::ptrdiff_t Transporte_Recibir_Ahora(Transporte *t, void *area, std::size_t max);
std::ptrdiff_t Transporte_Enviar_Ahora(Transporte *t, const void *datos, std::size_t largo);

int Transporte_Ultimo_Error();  // of the calling thread

// The close that follows resets the connection, so nothing still queued reaches the peer.
void Transporte_Descartar_Pendiente(Transporte *t);
// Ends TLS (telling the peer when it can, without waiting), closes the socket and frees `t`.
void Transporte_Cerrar(Transporte *t);
