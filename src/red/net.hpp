// The peer table, the listening socket, send and receive. Links get into the table through their
// set-up (enlace.hpp).
#pragma once

#include <cstddef>

constexpr int MAX_PEERS = 100;
constexpr int PUERTO_ESCUCHA = 64000;

constexpr int ESPERA_SONDEO_MS = 5;  // readiness wait of each tick

struct Peer {
    char nombre[100];    // nick as the peer sent it, at most 99 bytes
    char ip[100];        // dotted-decimal text of the peer's address
    int socket;          // connected; owned by the table (blocking, unless TLS runs on it)
    char mensaje[1024];  // text received and not shown yet; "" when nothing waits
};

struct Tabla_Peers {
    Peer peers[MAX_PEERS];
    int num_peers;
};

Tabla_Peers *Get_Lista();
int is_Refrescar_Lista();
void end_Refrescar_Lista();
int is_Conversacion_updated();
void end_Conversacion_update();
void Eliminar_Peer_index(int indice);
void Eliminar_Peer(const char *ip, const char *nombre);
int Peer_Cifrado(const Peer *peer);  // 1 when the peer's link runs inside TLS

int unblock_socket(int sock);
int block_socket(int sock);
int get_errno();

int Inicia_Socket();
int finaliza_Socket();
int is_Escuchando();  // 1 while the listening socket is up
// Sends `texto` to every peer whose link speaks unframed text; framed links (below) get their
// lines from their own module.
void Enviar_Todos(const char *texto);
// One readiness poll of the listening socket and every peer: what came from each peer is taken
// (framed links read their own), and `aceptar` is called when calls wait on the listening socket.
// The tick calls it through Recivir_Todos (sondeo.hpp), which moves the set-ups on first.
void Sondear_Peers(void (*aceptar)());

// Told of every peer recorded (`conectado` 1) and every peer lost (0), with its nick as it sent it
// and whether its link runs inside TLS; the window registers what it shows for each.
void Set_Aviso_Conexion(void (*aviso)(int conectado, const char *nombre, int cifrado));
// Called when the peer table changed outside a tick (a set-up ended, a link was dropped), so the
// list is drawn again at once.
void Set_Aviso_Registro(void (*aviso)());

// ---- Framed links ----
// A TLS link on which both ends chose the framed protocol (Transporte_Enmarcado) carries frames
// after the nick swap, not text: its bytes go to `recibir` as they come (read on the socket's
// readiness, not only at the tick), never to the record's `mensaje`. `alta` is called once the
// link is in the table, `baja` as it is closed. `recibir` returns -1 when the link is to go. The
// links are read in turns from an idle source, each turn bounded by TURNO_LECTURA_US.
struct Ganchos_Enmarcado {
    void (*alta)(int sock);
    int (*recibir)(int sock, const void *datos, std::size_t largo);
    void (*baja)(int sock);
};
void Set_Ganchos_Enmarcado(const Ganchos_Enmarcado *ganchos);
int Peer_Enmarcado(const Peer *peer);
constexpr std::size_t MAX_COLA_ENMARCADA = 1 << 20;     // bytes waiting to go out on one framed link
constexpr std::size_t MAX_COLA_ENMARCADA_TOTAL = 16 << 20;  // and on all of them together
constexpr std::size_t MAX_LECTURA_ENMARCADA = 256 << 10;  // taken from one framed link at a time
// Longest a turn of reading framed links goes on before the window's other work comes in between;
// what is left is read in the next turn.
constexpr long TURNO_LECTURA_US = 20 * 1000;
// Puts bytes on a framed link, what the socket does not take now kept to go out later. -1 when the
// link is broken or already holds MAX_COLA_ENMARCADA unsent (a peer that does not read), or when
// all framed links together would hold more than MAX_COLA_ENMARCADA_TOTAL and this one has some
// queued already.
int Enviar_Al_Socket(int sock, const void *datos, std::size_t largo);
// 1 while some framed link has bytes waiting for its reading turn.
int Lectura_Pendiente();
// Bytes queued to go out on `sock`.
std::size_t Bytes_Pendientes_Socket(int sock);
// Moves on what waits to go out on `sock`: 1 while some still waits.
int Envio_Pendiente_Socket(int sock);
// Drops the link on `sock` once the current pass is over, with a line in stdout.txt saying why.
void Soltar_Socket(int sock, const char *motivo);
