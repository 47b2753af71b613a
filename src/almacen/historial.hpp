// The conversation's history on disk: every chat line shown is kept in an SQLite database of the
// user's ($XDG_DATA_HOME/parlox/historial.sqlite3), filed under the room it belongs to (a digest of
// the group key), and read back at start and by the search. Writes go through a worker thread of
// this module, so the main loop never waits for the disk or for a lock another copy holds: the
// lines wait in memory until they are in. The lines (historial_lineas.hpp), the members
// (historial_miembros.hpp) and the file transfers (historial_archivos.hpp) go through it; what they
// share with callers is in historial_comun.hpp.
#pragma once

#include <glib.h>

#include "historial_comun.hpp"

constexpr int LINEAS_ANTERIORES = 100;  // shown at start
// At start: the identified lines written this recently, at most this many; and the wait for the
// file after which the identity comes from memory.
constexpr gint64 VENTANA_IDENTIDAD = (gint64)24 * 3600 * G_USEC_PER_SEC;
constexpr int MAX_LINEAS_IDENTIDAD = 20000;
constexpr int MS_MAX_IDENTIDAD = 1000;

// Numbers are reserved on the file, this many at a time, before a line of this installation takes
// one: a line numbered but never written (a copy killed, a quit past its bound) keeps its number
// from every later line, which the other copies would drop as a repeat.
constexpr guint64 BLOQUE_RESERVA = 100;

// What the start needs to number its own lines and to know which lines are held.
struct Identidad_Historial {
    guint8 autor[LONG_AUTOR_HISTORIAL];  // this installation's author id
    guint64 ultima_secuencia;            // highest number of its lines in the room; 0: none
    // The id is the file's: numbers up to `reservada` (in any room) may have been used already, and
    // one above it is used once Reservar_Secuencias has reserved it. 0 in `con_reserva`: the id was
    // drawn for this run, whose numbers need no reserving. The file's id is drawn anew (reservada
    // 0) when the file does not go on from the record of its last reservation
    // (historial_continuidad.hpp), and after a room of it was cleared.
    int con_reserva;
    guint64 reservada;
    // The room's identified lines whose author time is at most VENTANA_IDENTIDAD old (or ahead of
    // this clock), oldest first by author time; the newest MAX_LINEAS_IDENTIDAD of them when more.
    GPtrArray *lineas;
    GArray *miembros;  // of Miembro_Historial; NULL when none were read
    // Set when the file opened only after the run began with an id of its own (another copy held
    // the file too long): only `lineas` counts then, what the file held of the room, so that it is
    // neither asked for again nor shown twice. The id and numbers stay the run's.
    int tardia;
};

// The identity callback for the next Iniciar_Historial (NULL: none).
void Set_Al_Leer_Identidad(Al_Leer_Identidad al_leer);
// The members callback, called right after it (NULL: none).
void Set_Al_Leer_Miembros(Al_Leer_Miembros al_leer);

// The reservation callback (NULL: none), for the next Iniciar_Historial.
void Set_Al_Reservar(Al_Reservar al_reservar);
// Reserves the file's author `autor` numbers up to `hasta`, after what is queued before; the
// callback tells when they are on the file. Nothing while closed.
void Reservar_Secuencias(const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 hasta);
// Gives back the numbers of `autor` above `ultima`, the last one used: queued last at quit, it
// reaches the file only when every line before it did, so the next start goes on right after.
void Devolver_Secuencias(const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 ultima);

// What the file holds of the room of `llave` for author `autor` (the id in use), read by the worker
// after what is queued before, as the start reads its own room: handed to `al_leer` with
// `etiqueta`. Nothing while closed; not called when the history closes first.
void Leer_Sala_Historial(const char *llave, const guint8 autor[LONG_AUTOR_HISTORIAL], guint etiqueta,
                         Al_Leer_Sala al_leer);

// The database's path for the environment as it is now; a newly allocated string (g_free it), NULL
// when there is no home directory.
char *Ruta_Historial();

// Opens the history for the room of `llave` (creating its directory 0700 and file 0600) on the
// worker thread, and returns at once. Whatever waits to be read or said comes back through the
// callbacks (either may be NULL). Again while open: nothing.
void Iniciar_Historial(const char *llave, Al_Leer_Anteriores al_leer, Al_Avisar_Historial al_avisar);
// Writes what waits, for at most `ms_max` milliseconds, then closes. Lines not in by then are lost.
void Terminar_Historial(int ms_max);
int Historial_Abierto();

// Waits at most `ms_max` milliseconds for everything queued to be in the file: 1 when it is.
int Vaciar_Historial(int ms_max);
// Orders queued and not yet in the file, but the marks of blocks (historial_archivos.hpp), which wait
// for one another a moment by design.
int Lineas_En_Espera();
