// How lines spread through a room of framed links, so that a line costs the network about its
// fan-out and not the square of the room.
//
// - The author sends a line on each of its links. A copy that gets a line from its author passes it
//   on only to a member that the author is not linked with, and only if it is the one chosen for
//   that pair among those linked with both (the member lists say who). A copy that got it passed on
//   passes it on again only to a member that nobody it knows links with the author.
// - Copies tell each other what they hold in notes: per author, the highest number held with every
//   one before it. All of it when a link comes up; later only the entries that changed and that the
//   other copy neither said it holds nor gets anyway (from the author, or from the chosen member).
// - A copy that sees another hold more of an author (in its notes, or a live line past a gap) asks
//   one link for what it lacks, and another only if that one does not bring it. So a late arrival
//   or a restarted copy is caught up once, and each link is served each line at most once.
// - A copy of the earlier build (it sends a summary before any notes) is served as before: full
//   summaries both ways, its summary answered with the lines it lacks.
// What goes on the wire, when, and to whom, is decided here; sending, storing and showing are the
// caller's (Salida_Difusion), so that one process may hold a whole simulated room.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tramas.hpp"

// Authors one link may make known here; past that the link goes, and the authors it brought are
// forgotten, so that one member cannot fill the table of MAX_AUTORES and keep the others' out.
constexpr int MAX_AUTORES_POR_ENLACE = 250;
// Bytes a link may have queued and still be served more lines; the rest waits until it reads.
constexpr std::size_t MAX_COLA_SERVIR = 64 * 1024;
constexpr int MAX_NOTAS_POR_SEGUNDO = 10;     // notes or requests from one link; more drops it
constexpr std::int64_t INTERVALO_NOTAS_US = 1000000;   // changed notes to one link, at most this often
constexpr std::int64_t INTERVALO_REPASO_US = 30000000;  // one link hears all that changed, this often
constexpr std::int64_t PLAZO_PEDIDO_US = 2000000;       // a request that brings nothing goes elsewhere

struct Salida_Difusion {
    // A whole frame to link `enlace`. 0, or -1 when the link could not take it and was dropped.
    int (*enviar)(void *datos, int enlace, const std::uint8_t *trama, std::size_t largo);
    std::size_t (*pendiente)(void *datos, int enlace);              // bytes queued to it
    void (*soltar)(void *datos, int enlace, const char *motivo);   // drop it (its Baja follows)
    // A line newly held, from a peer: stored and shown by the caller. `atrasada` when it came as
    // catch-up rather than live.
    void (*nueva)(void *datos, const Linea_Trama *l, int atrasada);
    std::int64_t (*utc)(void *datos);   // µs
    std::int64_t (*mono)(void *datos);  // µs
    void *datos;
};
void Difusion_Salida(const Salida_Difusion *s);

// The identity and what is held of the room are known: every link is told all of it.
void Difusion_Lista();
// The room changed: what was known of it goes; nothing is taken until Difusion_Lista again.
void Difusion_Nueva_Sala();
void Difusion_Alta(int enlace);
void Difusion_Baja(int enlace);
// The framed members the member on `enlace` is linked with, as its last list said, and its own id.
void Difusion_Miembros(int enlace, const Id_Autor *suyo, const Id_Autor *enlazados, int n);
// A frame of type TRAMA_LINEA, TRAMA_RESUMEN, TRAMA_NOTAS, TRAMA_PEDIDO or TRAMA_SERVIDA from
// `enlace`, only while ready (after Difusion_Lista). -1: the link is to be dropped.
int Difusion_Trama(int enlace, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo);
// One's own new line, to every link.
void Difusion_Propia(const Linea_Trama *l);
constexpr std::int64_t PASO_DIFUSION_US = 100000;  // how soon a step is wanted while work waits
// Serves, tells and asks what is due. The µs until it wants to be called again (PASO_DIFUSION_US
// while work waits, more for a timer of its own: a request's deadline, the next notes to a link, the
// occasional full look), 0 when nothing waits: an idle room costs nothing. Called sooner does no harm.
std::int64_t Difusion_Paso();


// The module's whole state (one per simulated copy), as Conciliacion_Cambiar.
struct Difusion_Estado;
Difusion_Estado *Difusion_Cambiar(Difusion_Estado *otro);
void Difusion_Liberar(Difusion_Estado *e);
