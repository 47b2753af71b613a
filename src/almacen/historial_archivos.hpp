// The file transfers' state in the history: what a quit, a crash or a reboot must not lose of
// them, filed under the room as the lines are (historial.hpp). Per room: the offers seen (this
// copy's and others'), kept OFERTA_VIGENTE from their receipt unless own or taken; this copy's own
// offers, kept until deleted; the offers taken, kept until deleted, each with the blocks already
// held. What goes in is opaque here: the caller encodes the announcement, the origin, the taking's
// data. Every call is queued for the store's worker like a line and returns at once; the read
// comes back on the main loop.
//
// With the history off (never opened, no home directory) the calls do nothing and a read is
// answered with nothing at the next turn of the main loop. A file of a later version (read-only
// for this run) takes nothing and answers a read with nothing, as does a file that cannot be
// opened at all (what waits is written once it can be). A damaged file is set aside by the store
// and a new one started: its transfers are gone and a read answers with nothing.
#pragma once

#include <glib.h>

#include "historial_comun.hpp"

// Blocks an offer may have (MAX_BLOQUES_OFERTA): a mark at or past it is left out.
constexpr guint32 MAX_BLOQUES_HISTORIAL = 65536;
// A seen offer neither own nor taken is dropped this long after its receipt.
constexpr gint64 OFERTA_VIGENTE = (gint64)24 * 3600 * G_USEC_PER_SEC;
// Of the room's seen offers neither own nor taken, at most this many are kept, the latest received.
constexpr int MAX_OFERTAS_VISTAS = 2000;
// A block's mark waits at most this long for others to go in with it in one transaction.
constexpr int MS_AGRUPAR_MARCAS = 100;

// What Archivos_Borrar deletes of an offer.
enum {
    ARCHIVOS_VISTA = 1,   // the announcement seen
    ARCHIVOS_PROPIA = 2,  // this copy's offer (manifest and origin)
    ARCHIVOS_TOMA = 4,    // the taking and its blocks
    ARCHIVOS_TODO = 7,
};

struct Oferta_Vista_Historial {
    guint8 oferta[LONG_OFERTA_HISTORIAL];
    guint8 autor[LONG_AUTOR_HISTORIAL];
    gint64 recibida;  // UTC microseconds, this copy's clock
    GBytes *anuncio;
};

struct Oferta_Propia_Historial {
    guint8 oferta[LONG_OFERTA_HISTORIAL];
    GBytes *manifiesto;
    GBytes *origen;
};

struct Toma_Historial {
    guint8 oferta[LONG_OFERTA_HISTORIAL];
    char *destino;
    int estado;
    GBytes *datos;
    // Block i is held when bit i % 8 (least significant first) of byte i / 8 is set; bytes past
    // the end are 0. Never more than MAX_BLOQUES_HISTORIAL / 8 bytes.
    GBytes *bloques;
};

// Everything the file holds of a room's transfers; each array of its kind of record (pointers to
// them), the seen offers oldest received first, the others by offer id.
struct Archivos_Historial {
    GPtrArray *vistas;   // of Oferta_Vista_Historial*
    GPtrArray *propias;  // of Oferta_Propia_Historial*
    GPtrArray *tomas;    // of Toma_Historial*
};

// An offer seen in the room of `llave`, its announcement `anuncio` (a reference is taken), by
// `autor`, received at `recibida` (UTC microseconds). Saved again, the announcement and author are
// replaced and the earlier receipt kept: a repeated announcement does not keep an offer longer.
void Archivos_Guardar_Oferta(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL],
                             const guint8 autor[LONG_AUTOR_HISTORIAL], gint64 recibida, GBytes *anuncio);
// This copy's own offer: its manifest and origin (references taken), replacing what was kept.
void Archivos_Guardar_Propia(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], GBytes *manifiesto,
                             GBytes *origen);
// An offer taken, or a taking's new destination, state and data; the blocks held so far are kept.
void Archivos_Guardar_Toma(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], const char *destino,
                           int estado, GBytes *datos);
// Block `indice` of a taken offer is held (verified). Marks go in a few at a time, each on the file
// within MS_AGRUPAR_MARCAS and a transaction, in order with the other calls: a mark for an offer
// not taken (or deleted before it) is left out.
void Archivos_Marcar_Bloque(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], guint32 indice);
// Deletes what `que` (ARCHIVOS_*, or-ed) names of an offer.
void Archivos_Borrar(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], int que);
// Everything the file holds of the room of `llave`, read after what is queued before (the seen
// offers past their time dropped first) and handed to `al_leer` with `datos`. Not called when the
// history closes first.
void Archivos_Leer(const char *llave, Al_Leer_Archivos al_leer, gpointer datos);
