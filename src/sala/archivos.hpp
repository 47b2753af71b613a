// Files in the room: a member offers files or a folder to the whole room or to one member; the offer
// goes round the framed links as a small announcement (who, what, how big, and the hash of its
// manifest), and whoever takes it pulls the manifest and then the blocks on file connections of
// their own (transferencia.hpp), from the one who offered and from every other taker that holds
// them verified. Each block is checked against the manifest before it is written as held; a file
// takes its name only once its whole SHA-256 checks. What a quit, a crash or a reboot must not lose
// is in the history (historial_archivos.hpp): a taking goes on by itself at the next start.
//
// The window shows rows this module keeps up to date through the hooks below; the user's buttons
// call the functions after them. Everything here runs on the main loop; the file connections'
// threads only read what this module guards for them.
#pragma once

#include <glib.h>

#include <cstddef>

#include "tramas.hpp"

constexpr int MAX_OFERTAS = 500;  // offers known at once; the oldest seen go first
constexpr int MAX_OFERTAS_POR_AUTOR = 100;   // live offers of one author
// Announcements and takings from one link: a burst of this many (a new link told all it holds),
// then this many a second; more drops the link.
constexpr int MAX_RAFAGA_OFERTAS = 2 * MAX_OFERTAS;
constexpr int MAX_OFERTAS_POR_SEGUNDO = 20;
constexpr int MS_BUSCAR_DESTINATARIO = 15000;  // after a link comes, a private offer's member is looked for
constexpr int MAX_TIRADAS_TOMA = 4;          // pulls of one taking at once
constexpr int MAX_ARCHIVOS_ABIERTOS = 8;     // files of one taking open at once
constexpr guint32 BLOQUES_POR_TIRADA = 16;   // consecutive blocks asked for in one pull
constexpr int MS_MAPAS = 1000;               // how often a taking asks the other takers what they hold
// Blocks from the one who offered that fail their hash before the taking is given up.
constexpr int MAX_FALLOS_HASH = 5;
constexpr int MAX_TOMADORES = 250;           // members known to take one offer
// An offer is shown and served for a day from when this copy first had it.
constexpr gint64 VIGENCIA_OFERTA = (gint64)24 * 3600 * G_USEC_PER_SEC;

enum Estado_Oferta {
    OFERTA_OFRECIDA,    // offered to this copy, not taken
    OFERTA_EN_CURSO,
    OFERTA_PAUSADA,
    OFERTA_TERMINADA,
    OFERTA_RECHAZADA,
    OFERTA_FALLIDA,
    OFERTA_PROPIA,      // this copy's own, served to whoever takes it
    OFERTA_PREPARANDO,  // this copy's own while its files are hashed
};

// An offer as the window shows it.
struct Vista_Oferta {
    guint8 id[16];
    char nombre[256];
    char remitente[MAX_NICK_TRAMA + 1];
    guint64 tamanho;
    guint64 hechos;            // received (hashed, while preparing; served, for one's own)
    double bytes_por_segundo;  // 0 when unknown
    Estado_Oferta estado;
    char detalle[256];
    char carpeta[4096];        // where it is saved, or where one's own files lie
};

// What the module tells the window. Any may be NULL.
struct Ganchos_Archivos {
    void (*poner)(const Vista_Oferta *v);                   // a row added or changed
    void (*quitar)(const guint8 *id);                       // a row gone
    void (*linea)(const char *texto, const guint8 *id);     // "<Ana> ofrece «informe.pdf» (2,3 MB)"
    void (*recibido)(const char *nombre);                   // a file came whole
    void (*aviso)(const char *texto);                       // a notice for the conversation
};

// Hooks the module into the framed links, the file connections and the history; once, at start-up,
// after the framed protocol and the member lists.
void Iniciar_Archivos(const Ganchos_Archivos *ganchos);
// At quit: every pull stops, what is held is on its way to the history, the offers are let go.
void Terminar_Archivos();
// The room changed (a new key): its offers are forgotten, takings stop; the new room's come from
// the history.
void Archivos_Nueva_Sala();

// The user's choices. `ip_destinatario` NULL: the whole room. `carpeta` NULL: the download folder.
void Archivos_Ofrecer(const char *const *rutas, int n, const char *ip_destinatario);
void Archivos_Guardar(const guint8 *id, const char *carpeta);
void Archivos_Rechazar(const guint8 *id);
void Archivos_Pausar(const guint8 *id);
void Archivos_Reanudar(const guint8 *id);
void Archivos_Cancelar(const guint8 *id);
// 1 while anything is being received, hashed, or sent to a taker.
int Archivos_En_Curso();

// Tests: the offers known, and the row of one (0 when there is none).
int Archivos_Ofertas();
int Archivos_Vista(const guint8 *id, Vista_Oferta *v);
