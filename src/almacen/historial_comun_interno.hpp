// Between the parts of the history and nothing else (historial.cpp, historial_esquema.cpp,
// historial_lineas.cpp, historial_miembros.cpp, historial_archivos.cpp): the orders the main loop queues for the worker, the
// opening they go to, the worker's hold on the file, and the rooms' numbers in it. Nothing here
// calls up into a part: the store's worker drives the others.
#pragma once

#include <sqlite3.h>

#include "historial_comun.hpp"

constexpr int TAM_HUELLA = 32;  // SHA-256 of the group key
constexpr gint64 US_MS = 1000;

enum Tipo_Pedido {
    PEDIDO_LINEA, PEDIDO_BORRAR, PEDIDO_FIN, PEDIDO_MIEMBRO, PEDIDO_RESERVA, PEDIDO_DEVOLVER, PEDIDO_SALA,
    // File transfers (historial_archivos.hpp): an offer seen, an own offer, a taking, a block held,
    // an offer's deletion, a room's transfers read.
    PEDIDO_OFERTA, PEDIDO_PROPIA, PEDIDO_TOMA, PEDIDO_MARCA, PEDIDO_BORRAR_OFERTA, PEDIDO_ARCHIVOS
};

struct Pedido {
    int tipo;
    guint8 sala[TAM_HUELLA];
    gint64 momento;
    int propia, cifrada;
    char *nick, *texto;
    int con_autor;
    guint8 autor[LONG_AUTOR_HISTORIAL];
    guint64 secuencia;  // PEDIDO_RESERVA, PEDIDO_DEVOLVER: of `autor`, up to which
    gint64 momento_autor;
    // PEDIDO_FIN: monotonic time after which what still waits is given up; PEDIDO_MARCA: by which
    // it goes in, whether or not other marks came to go with it.
    gint64 plazo;
    Miembro_Historial miembro;  // PEDIDO_MIEMBRO (ip "" with `olvidar`: all of the room's)
    int olvidar;
    Al_Leer_Sala al_sala;  // PEDIDO_SALA: to whom the room read goes (`sala`, lines of `autor`), with
    guint etiqueta;
    // File transfers: the offer, and with it the author (`autor`) and receipt (`momento`) of one
    // seen, the destination (`texto`) of a taking, what goes with it, the block (`indice`) of a
    // mark, what a deletion takes (`que`), to whom a read goes.
    guint8 oferta[LONG_OFERTA_HISTORIAL];
    GBytes *contenido, *contenido_2;  // announcement; manifest and origin; a taking's data
    int estado;
    guint32 indice;
    int que;
    Al_Leer_Archivos al_archivos;
    gpointer datos_archivos;
};

// Frees an order and what it holds.
void Liberar_Pedido(Pedido *p);

// One opening of the history, shared by the main thread and its worker; the last of the two to
// let go frees it, so a worker still finishing after a close never touches a newer opening.
struct Almacen {
    GAsyncQueue *cola;  // of Pedido*
    char *ruta;
    guint8 sala_inicial[TAM_HUELLA];
    Al_Leer_Anteriores al_leer;
    Al_Avisar_Historial al_avisar;
    Al_Leer_Identidad al_identidad;
    Al_Leer_Miembros al_miembros;
    Al_Reservar al_reservar;
    GMutex cerrojo;  // guards what follows
    GCond cambio;
    gint64 encolados, hechos;
    gint64 marcas_encoladas, marcas_hechas;  // of them, marks of blocks (no line waits on them)
    int generacion;  // a new file was opened (0: none yet)
    guint apertura;  // this opening's number in the process (never 0), for the readers' connections
    int terminado;
    int referencias;
};

// The worker's hold on the file between two turns: its connection, the room it wrote to last, and
// what it has already done or told once.
struct Estado_Trabajo {
    Almacen *a;
    sqlite3 *db;
    gint64 sala_cache_id;
    guint8 sala_cache[TAM_HUELLA];
    int anteriores_leidas;
    int identidad_dada;
    int lineas_debidas;  // the start went on without the file: its lines of the room are owed
    int avisado_lleno, avisado_abrir, avisado_posterior, avisado_apartar;
    // A later program's file: read, never written; what is queued to write is let go.
    int solo_lectura;
    // A write failed: told once until one goes in again, and tried again after `espera` (growing).
    int avisado_fallo;
    gint64 espera;
};

// The open history, NULL when closed; only the store opens and closes it.
Almacen *Almacen_Abierto();
void Poner_Almacen(Almacen *a);
// Queues an order for the open history's worker (the caller has made sure there is one).
void Encolar(Pedido *p);

// The room of `llave` as the file knows it: the key's SHA-256.
void Huella_Sala(const char *llave, guint8 *huella);
// The room of `llave`, remembered for the next line: the key seldom changes.
const guint8 *Sala_De(const char *llave);
// The room's number in the file; 0 when the room has no line yet, -1 on failure.
gint64 Numero_Sala(sqlite3 *db, const guint8 *huella);
// The room's number, made when it has none yet; -1 on failure (the code in `r`).
gint64 Sala_Para_Escribir(Estado_Trabajo *t, const guint8 *huella, int *r);

// SQL whose outcome changes nothing for the caller (a rollback, the end of a read).
void Ejecutar(sqlite3 *db, const char *sql);
