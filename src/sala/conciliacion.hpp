// Which chat lines this copy holds, by author and sequence number, and which of them another copy
// lacks. The lines of the last day are kept in memory to serve a catch-up; only their identity
// decides whether a line is new. Nothing here touches the network or the disk.
#pragma once

#include <cstdint>

#include "tramas.hpp"

constexpr int MAX_LINEAS_PONERSE_AL_DIA = 1000;                      // lines sent for one summary
constexpr std::int64_t VENTANA_PONERSE_AL_DIA_US = 24LL * 3600 * 1000000;  // how old a line served may be
constexpr int MAX_LINEAS_RETENIDAS = 20000;  // lines kept to serve; the oldest go first
// Numbers held above an author's `completo` (with a gap below them), per author and in all. Past
// either bound the author (the one with most, for the second) gives up its lowest gap: the lines
// missing there count as held, so what was taken is never taken twice, at the cost of lines that
// may still come.
constexpr int MAX_SUELTAS_AUTOR = 4096;
constexpr int MAX_SUELTAS = 65536;
// A number more than this above the highest known of its author is forged.
constexpr std::uint64_t SALTO_MAXIMO = 100000;
constexpr int MAX_OLVIDADOS = 8192;  // forgotten authors whose completo is remembered

enum Toma_Linea {
    LINEA_NUEVA,      // held now: show it and store it
    LINEA_REPETIDA,   // held already: nothing to do
    LINEA_RECHAZADA,  // not taken now (a new author past MAX_AUTORES, a number past MAX_SECUENCIA)
    LINEA_FALSA,      // a number of one's own never given, or more than SALTO_MAXIMO past what is
                      // known of its author (a base too): the link that sent it goes
};

// Forgets everything and starts as author `propio`, whose last line so far had number `ultima`.
void Conciliacion_Iniciar(const Id_Autor *propio, std::uint64_t ultima);
// Numbers of one's own up to `usada` may have gone to lines not held here (reserved by the store):
// the next line of one's own goes above them. Nothing else moves one's numbering.
void Conciliacion_Numerar_Sobre(std::uint64_t usada);
const Id_Autor *Conciliacion_Autor_Propio();
// The number of one's own last line.
std::uint64_t Conciliacion_Ultima_Propia();
// One's own new line: `l` gets the author, the next number and the time `ahora` (as its moment and
// as when it was received); it is held.
void Conciliacion_Linea_Propia(const char *nick, const char *texto, std::int64_t ahora, Linea_Trama *l);
// A line from the store or from a peer, l->recibida set. For a catch-up line, every line of its
// author below l->base counts as settled from now on.
Toma_Linea Conciliacion_Tomar(const Linea_Trama *l);
// This copy's summary: the number of entries written (at most `max`).
int Conciliacion_Resumen(Entrada_Resumen *e, int max);
// Calls `enviar` for each held line that a copy with summary `r` lacks, written at or after
// `ahora` - VENTANA_PONERSE_AL_DIA_US (when this copy first had them), oldest first, at most `max`
// lines in all, each marked as catch-up with its base. The number sent. `enviar` must not call back
// into this module.
int Conciliacion_Faltan(const Entrada_Resumen *r, int n, std::int64_t ahora, int max,
                        void (*enviar)(void *datos, const Linea_Trama *l), void *datos);
// The same, for a request: with `solo_nombrados`, only the authors named in `r`, above the number given.
int Conciliacion_Servir(const Entrada_Resumen *r, int n, int solo_nombrados, std::int64_t ahora, int max,
                        void (*enviar)(void *datos, const Linea_Trama *l), void *datos);
// Drops what left the window: lines, and authors with no line kept and none new within it.
void Conciliacion_Purgar(std::int64_t ahora);
// 1 when summary `r` holds something this copy lacks (an author unknown here, or a higher number).
int Conciliacion_Nos_Falta(const Entrada_Resumen *r, int n);
// 1 when lines of author `id` are held (or it is this copy).
int Conciliacion_Conoce(const Id_Autor *id);
// Forgets author `id` (never this copy) and the lines of it kept: brought in by a link that broke
// the rules, or by one that went before anyone confirmed it, it no longer takes a place among
// MAX_AUTORES. With `recordar` its completo is kept apart and comes back with it.
void Conciliacion_Olvidar_Autor(const Id_Autor *id, int recordar);
// Of author `id`: every number up to the first is held; the second is the highest held. 0 unknown.
std::uint64_t Conciliacion_Completo(const Id_Autor *id);
std::uint64_t Conciliacion_Alto(const Id_Autor *id);
int Conciliacion_Olvidados();  // forgotten authors remembered
// Grows each time a line is newly held.
std::uint64_t Conciliacion_Version();
int Conciliacion_Autores();  // authors known
int Conciliacion_Retenidas(); // lines kept to serve
int Conciliacion_Sueltas();   // numbers held above their author's `completo`, in all

// The module's whole state, so that one process may hold several copies' (a simulated room).
struct Conciliacion_Estado;
// Puts `otro` in the module's place and gives back the state that was there. NULL puts an empty
// state, as before any Conciliacion_Iniciar.
Conciliacion_Estado *Conciliacion_Cambiar(Conciliacion_Estado *otro);
void Conciliacion_Liberar(Conciliacion_Estado *e);
