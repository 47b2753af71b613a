// Framed messages between copies that both speak parlox/2 (chosen by ALPN inside TLS): a type byte,
// a four-byte big-endian length and that many bytes. A frame of a type this build does not know is
// skipped whole, so a later build may add types; one longer than MAX_TRAMA breaks the link.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char PROTOCOLO_ENMARCADO[] = "parlox/2";
constexpr std::size_t CABECERA_TRAMA = 5;
constexpr std::size_t MAX_TRAMA = 65536;  // bytes after the header

enum Tipo_Trama : std::uint8_t {
    TRAMA_LINEA = 1,      // a chat line with its identity
    TRAMA_RESUMEN = 2,    // per author, the highest sequence number held with every one before it
    TRAMA_PRESENCIA = 3,  // away (1) or back (0)
    TRAMA_MIEMBROS = 4,   // the sender's author id, and the framed members it is linked with
    // Spoken only between copies that both send notes (a link is told apart by the first of these
    // that comes on it: a copy that sends a summary before any notes is of the earlier build).
    TRAMA_NOTAS = 5,    // per author, the highest number held with every one before: only what changed
    TRAMA_PEDIDO = 6,   // per author, the lines above this number are asked for
    TRAMA_SERVIDA = 7,  // a line sent because it was asked for, with its age at the sender
    // Files (archivos.hpp): an offer's announcement with its age at the sender, and a member that
    // takes an offer (and so holds blocks of it).
    TRAMA_OFERTA = 8,
    TRAMA_TOMA = 9,
};

constexpr int LONG_AUTOR = 16;  // random author id of an installation
constexpr int MAX_NICK_TRAMA = 99;     // bytes of a nick in a frame
constexpr int MAX_TEXTO_TRAMA = 4096;  // bytes of a line's text in a frame
constexpr int MAX_AUTORES = 1000;      // authors known at once, and entries of a summary
// No sequence number goes above this: far below where a 64-bit number would wrap, and far above
// what any author can reach.
constexpr std::uint64_t MAX_SECUENCIA = 1ULL << 62;

struct Id_Autor {
    std::uint8_t b[LONG_AUTOR];
};

// A line as it crosses: who wrote it, its number among that author's lines (from 1), when the
// author wrote it, and for a line sent as catch-up the lowest number of that author the sender
// still held (older ones are gone everywhere: nobody serves them).
struct Linea_Trama {
    Id_Autor autor;
    std::uint64_t secuencia;
    std::int64_t momento;  // UTC microseconds, the author's clock
    int atrasada;          // 1: sent as catch-up, not live
    std::uint64_t base;    // catch-up only; 0 otherwise
    // When the line was first received by a copy of the room, on this copy's clock (UTC µs): whether
    // it is live and how long it is kept go by this, never by the author's clock. Not on the wire
    // as such: a served line carries its age instead.
    std::int64_t recibida;
    char nick[MAX_NICK_TRAMA + 1];
    char texto[MAX_TEXTO_TRAMA + 1];
};

// A member another copy is linked with: the address and port it reaches it at, and its author id.
struct Miembro_Trama {
    std::uint32_t ip;  // IPv4, host byte order
    std::uint16_t puerto;
    Id_Autor autor;
};
constexpr int MAX_MIEMBROS_TRAMA = 128;  // entries of one MIEMBROS frame

struct Entrada_Resumen {
    Id_Autor autor;
    std::uint64_t completo;  // every line of the author up to this number is held
};

// Bytes of one link gathered into frames. Zero-initialise; Tramas_Liberar at the end.
struct Lector_Tramas {
    std::uint8_t *area;
    std::size_t usado, capacidad;
};

// Called for each whole frame, unknown types included; a return of -1 breaks the link.
typedef int (*Al_Leer_Trama)(void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo);
// Adds `n` received bytes and hands every frame now whole to `al_leer`. 0, or -1 when the link
// is to be dropped: a frame longer than MAX_TRAMA, or `al_leer` said so. Never holds more than one
// frame's bytes.
int Tramas_Alimentar(Lector_Tramas *l, const void *bytes, std::size_t n, Al_Leer_Trama al_leer, void *datos);
void Tramas_Liberar(Lector_Tramas *l);

// Big-endian integers as frames carry them, and a frame's header, for the modules that add types.
void Poner_U32(std::uint8_t *p, std::uint32_t v);
std::uint32_t Sacar_U32(const std::uint8_t *p);
void Poner_U64(std::uint8_t *p, std::uint64_t v);
std::uint64_t Sacar_U64(const std::uint8_t *p);
void Poner_Cabecera(std::uint8_t *p, std::uint8_t tipo, std::size_t largo);

// Each writes a whole frame (header included) into `area` and returns its length, 0 when it does
// not fit in `tam` or the contents break a bound.
std::size_t Trama_Linea(const Linea_Trama *l, std::uint8_t *area, std::size_t tam);
std::size_t Trama_Resumen(const Entrada_Resumen *e, int n, std::uint8_t *area, std::size_t tam);
// A summary's layout under another type (TRAMA_NOTAS, TRAMA_PEDIDO).
std::size_t Trama_Entradas(std::uint8_t tipo, const Entrada_Resumen *e, int n, std::uint8_t *area, std::size_t tam);
// A line's layout after its age in µs (u64) at the sender, `ahora` - l->recibida.
std::size_t Trama_Servida(const Linea_Trama *l, std::int64_t ahora, std::uint8_t *area, std::size_t tam);
std::size_t Trama_Presencia(int fuera, std::uint8_t *area, std::size_t tam);
std::size_t Trama_Miembros(const Id_Autor *propio, const Miembro_Trama *m, int n, std::uint8_t *area, std::size_t tam);

// Each reads a frame's contents (no header). 1, or 0 when they break the format or a bound (a
// nick or text too long or not UTF-8, a control byte in the nick, sequence number 0 or above
// MAX_SECUENCIA).
int Leer_Linea(const std::uint8_t *carga, std::size_t largo, Linea_Trama *l);
// A served line, with l->recibida set to `ahora` less its age (an age past a day counts as a day).
int Leer_Servida(const std::uint8_t *carga, std::size_t largo, std::int64_t ahora, Linea_Trama *l);
// The number of entries, at most `max`; -1 when broken or longer than `max`.
int Leer_Resumen(const std::uint8_t *carga, std::size_t largo, Entrada_Resumen *e, int max);
// 0 or 1; -1 when broken.
int Leer_Presencia(const std::uint8_t *carga, std::size_t largo);
// The number of members, at most `max`, with the sender's id in `propio`; -1 when broken or longer.
int Leer_Miembros(const std::uint8_t *carga, std::size_t largo, Id_Autor *propio, Miembro_Trama *m, int max);

// Frames of one kind from one link, counted per second: a peer that sends them without measure is
// told apart from one that only answers.
struct Ritmo_Tramas {
    std::int64_t ventana;  // µs, monotonic: start of the second being counted
    int cuenta;
};
// Counts one more frame now; 1 when more than `maximo` came within the current second.
int Ritmo_Excedido(Ritmo_Tramas *ritmo, int maximo);
// The same on a clock of the caller's (monotonic µs).
int Ritmo_Excedido_En(Ritmo_Tramas *ritmo, int maximo, std::int64_t ahora);
