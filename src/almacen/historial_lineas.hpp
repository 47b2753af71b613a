// The conversation's lines in the history: each chat line shown kept as shown (queued for the
// store's worker), a room's lines cleared, and pages of them read back, all of them or those a
// search matches through the file's full-text index.
#pragma once

#include <glib.h>

#include "historial_comun.hpp"

constexpr int LINEAS_POR_PAGINA = 50;  // of a search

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

// A page of the room's lines, newest first: those with an id below `antes` (0: from the newest),
// matching `busqueda` (words ANDed, a trailing '*' for a prefix of at least 2 characters, diacritics
// and case ignored; "" for all). At most `n`. Read on the calling thread without waiting for any
// lock, and cut at 40 ms; NULL when the file cannot be read now. Free with Liberar_Lineas. The
// window searches off the main loop instead (historial_busqueda.hpp).
GPtrArray *Buscar_Historial(const char *llave, const char *busqueda, gint64 antes, int n);
void Liberar_Lineas(GPtrArray *lineas);

// The search expression for the full-text index: every word quoted, so nothing typed is read as
// its syntax. "" when no word holds a letter or digit. g_free it.
char *Consulta_Fts(const char *busqueda);
