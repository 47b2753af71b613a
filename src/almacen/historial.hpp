// The conversation's history on disk: every chat line shown is kept in an SQLite database of the
// user's ($XDG_DATA_HOME/parlox/historial.sqlite3), filed under the room it belongs to (a digest of
// the group key), and read back at start and by the search. Writes go through a worker thread of
// this module, so the main loop never waits for the disk or for a lock another copy holds: the
// lines wait in memory until they are in.
#pragma once

#include <glib.h>

constexpr int LINEAS_ANTERIORES = 100;  // shown at start
constexpr int LINEAS_POR_PAGINA = 50;   // of a search
constexpr int LONG_AUTOR_HISTORIAL = 16;  // bytes of an author id (LONG_AUTOR of the frames)
// At start: the identified lines written this recently, at most this many; and the wait for the
// file after which the identity comes from memory.
constexpr gint64 VENTANA_IDENTIDAD = (gint64)24 * 3600 * G_USEC_PER_SEC;
constexpr int MAX_LINEAS_IDENTIDAD = 20000;
constexpr int MS_MAX_IDENTIDAD = 1000;

struct Linea_Historial {
    gint64 id;       // order of storing; a page goes on from the last id of the one before
    gint64 momento;  // UTC, microseconds since the epoch
    int propia;      // 1: written here
    int cifrada;     // 1: it came (or went) over encrypted links only
    char *nick;      // as shown
    char *texto;     // as shown
    // The line's identity: who wrote it (a random id per installation), its number among that
    // author's lines in the room (from 1) and when the author wrote it (UTC microseconds, the
    // author's clock). con_autor 0: a line without one (kept before there were identities, or
    // from a copy that gives none); the other three are then 0.
    int con_autor;
    guint8 autor[LONG_AUTOR_HISTORIAL];
    guint64 secuencia;
    gint64 momento_autor;
};

// A member of the room linked across a router (or by hand), remembered to be called at start.
constexpr gint64 MIEMBRO_VIGENTE = (gint64)7 * 24 * 3600 * G_USEC_PER_SEC;  // then forgotten
constexpr int MAX_MIEMBROS_GUARDADOS = 200;                                   // read at start, at most
struct Miembro_Historial {
    char ip[16];  // dotted IPv4
    guint8 autor[LONG_AUTOR_HISTORIAL];
    gint64 ultimo_enlace;  // UTC microseconds
    int apartado;          // the user put it out: never called, never let in
};

// What the start needs to number its own lines and to know which lines are held.
struct Identidad_Historial {
    guint8 autor[LONG_AUTOR_HISTORIAL];  // this installation's author id
    guint64 ultima_secuencia;            // highest number of its lines in the room; 0: none
    // The room's identified lines whose author time is at most VENTANA_IDENTIDAD old (or ahead of
    // this clock), oldest first by author time; the newest MAX_LINEAS_IDENTIDAD of them when more.
    GPtrArray *lineas;
    GArray *miembros;  // of Miembro_Historial; NULL when none were read
};

// Called on the main loop: the last LINEAS_ANTERIORES lines of the room as they were before this
// run, oldest first (a GPtrArray of Linea_Historial*, freed by the module after the call).
typedef void (*Al_Leer_Anteriores)(GPtrArray *lineas);
// Called on the main loop with a notice for the user (the history cannot be written, was set
// aside...). Each kind of notice comes once per run.
typedef void (*Al_Avisar_Historial)(const char *texto);
// Called once on the main loop after each Iniciar_Historial, with what was read for the room it
// was opened for (its lines freed by the module after the call). It comes as soon as the worker
// has opened the file and read it (tens of ms with MAX_LINEAS_IDENTIDAD lines). When the file
// cannot be made or opened, it comes at once after the first try; when it cannot be read for it by
// MS_MAX_IDENTIDAD after the start (another copy holds the lock a migration waits for), then; with
// no home directory, at the next turn of the main loop: in those three with an author id freshly
// drawn for this run only, number 0 and no lines. Not called when the history is closed before.
typedef void (*Al_Leer_Identidad)(const Identidad_Historial *identidad);

// The identity callback for the next Iniciar_Historial (NULL: none).
void Set_Al_Leer_Identidad(Al_Leer_Identidad al_leer);
// Called on the main loop right after the identity callback with the room's remembered members
// (last linked within MIEMBRO_VIGENTE, and those put out), when the file gave them.
typedef void (*Al_Leer_Miembros)(const Miembro_Historial *miembros, int n);
void Set_Al_Leer_Miembros(Al_Leer_Miembros al_leer);
// Remembers a member of the room of `llave` (replacing what was kept at its address), or forgets
// the one at `ip` ("" : every member of the room). Queued like the lines; nothing while closed.
void Guardar_Miembro(const char *llave, const Miembro_Historial *m);
void Olvidar_Miembro(const char *llave, const char *ip);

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

// Keeps a chat line of the room of `llave`: stamped now, put in display form, and queued for the
// worker. Nothing while the history is closed.
void Guardar_Linea(const char *llave, const char *nick, const char *texto, int propia, int cifrada);
// Keeps a chat line with its identity, as Guardar_Linea does. A line whose (room, author, number)
// the file already holds is left out, so a repeat is kept once and found once. A number of 0 or
// past G_MAXINT64 is no identity: the line is kept without one.
void Guardar_Linea_Identificada(const char *llave, const char *nick, const char *texto, int propia, int cifrada,
                                const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 secuencia, gint64 momento_autor);
// Deletes every line of the room of `llave` (after the lines queued before) and compacts the file.
void Borrar_Historial(const char *llave);
// Waits at most `ms_max` milliseconds for everything queued to be in the file: 1 when it is.
int Vaciar_Historial(int ms_max);
// Lines queued and not yet in the file.
int Lineas_En_Espera();

// A page of the room's lines, newest first: those with an id below `antes` (0: from the newest),
// matching `busqueda` (words ANDed, a trailing '*' for a prefix, diacritics and case ignored; ""
// for all). At most `n`. Read on the calling thread without waiting for any lock; NULL when the
// file cannot be read now. Free with Liberar_Lineas.
GPtrArray *Buscar_Historial(const char *llave, const char *busqueda, gint64 antes, int n);
void Liberar_Lineas(GPtrArray *lineas);

// The search expression for the full-text index: every word quoted, so nothing typed is read as
// its syntax. "" when no word holds a letter or digit. g_free it.
char *Consulta_Fts(const char *busqueda);
