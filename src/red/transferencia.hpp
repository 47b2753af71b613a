// File connections: byte ranges of offered files moved between copies, each on a TLS connection of
// its own to port 64000 (same pre-shared key and ECDHE as the room's links, ALPN
// "parlox-archivo/1"), never on a room link. This module knows nothing of manifests or hashes: the
// layer above says what it serves and checks what it gets. An offer is named by its id, a file by
// its index in the offer (ARCHIVO_MANIFIESTO names the offer's manifest). The bytes on the wire are
// in transferencia_protocolo.hpp.
//
// Every connection, either end, runs on a worker thread of its own, never on the main loop; the
// main loop only starts them, hands over accepted calls, cancels, and is told how a pull ended.
#pragma once

#include <glib.h>

#include "transferencia_protocolo.hpp"
#include "transporte.hpp"

constexpr int MAX_TIRADAS_POR_DIRECCION = 4;  // file connections at once with one address, each end
constexpr int MAX_ATENDIDAS = 32;             // connections this copy serves at once, in all
constexpr int MAX_TIRADAS = 32;               // pulls of this copy's running at once, in all
constexpr int ESPERA_ATASCO_MS = 30000;       // a connection that moves no byte this long is dropped
constexpr int EN_VUELO = 4;                   // requests a pull keeps asked ahead of what has come

// ---- Serving (the copy that holds the bytes) ----

// Reads up to `largo` bytes of file `archivo` of offer `id`, from byte `desde`, into `area`, for a
// taker at `ip`; *leidos the count (fewer only at the end of the file). ESTADO_DADO, or the refusal
// (ESTADO_SIN_OFERTA, ESTADO_NO_PARA_TI, ESTADO_CAMBIADO, ESTADO_NO_TENIDO). Called on this module's
// worker threads, several at once: it must be thread-safe and must not touch the main loop's data
// unguarded.
typedef Estado_Archivo (*Leer_Rango)(const char *ip, const guint8 id[LONG_ID_OFERTA], guint32 archivo, guint64 desde,
                                     guint8 *area, gsize largo, gsize *leidos);
// Which blocks of offer `id` this copy holds, as opaque bytes (g_malloc'ed, at most MAX_MAPA, freed
// here) in *bits and their count in *largo; or a refusal as above. Called like Leer_Rango.
typedef Estado_Archivo (*Leer_Mapa)(const char *ip, const guint8 id[LONG_ID_OFERTA], guint8 **bits, gsize *largo);
// Set before the first call comes in (at start-up); until then every request is refused as
// ESTADO_SIN_OFERTA.
void Set_Servidor_Archivos(Leer_Rango leer, Leer_Mapa mapa);

// Takes an accepted transport whose handshake chose the file protocol (Transporte_Para_Archivos),
// and `ip`, its peer's address. Main thread; never waits. Past MAX_TIRADAS_POR_DIRECCION from `ip`
// or MAX_ATENDIDAS in all, the taker is told ESTADO_OCUPADO and the connection closed, with one
// line on stdout. Otherwise a worker serves the requests in the order they come (several may be
// pipelined), each answer streamed in TLS records as it is read; a request this module does not
// serve (transferencia_protocolo.hpp) or a taker that moves nothing for ESPERA_ATASCO_MS loses the
// connection, with one line on stdout.
void Transferencia_Atender(Transporte *t, const char *ip);
int Transferencia_Atendidas();  // connections being served now

// ---- Pulling (the taker) ----

enum Resultado_Tirada {
    // Statuses the holder answered (Estado_Archivo): TIRADA_HECHA is ESTADO_DADO, all bytes given.
    TIRADA_HECHA = ESTADO_DADO,
    TIRADA_SIN_OFERTA = ESTADO_SIN_OFERTA,
    TIRADA_NO_PARA_TI = ESTADO_NO_PARA_TI,
    TIRADA_CAMBIADO = ESTADO_CAMBIADO,
    TIRADA_NO_TENIDO = ESTADO_NO_TENIDO,
    TIRADA_FUERA = ESTADO_FUERA,
    TIRADA_OCUPADO = ESTADO_OCUPADO,
    // Ends of this end's own.
    TIRADA_SIN_CONEXION = 16,  // no connection, no handshake in time, or not a copy that serves files
    TIRADA_CORTADA,            // the connection broke, or the holder closed before the end
    TIRADA_ATASCADA,           // nothing came for ESPERA_ATASCO_MS
    TIRADA_INVALIDA,           // the holder broke the format of answers
    TIRADA_DETENIDA,           // al_llegar asked to stop (returned -1)
    TIRADA_CANCELADA,          // Cancelar_Tirada, or Transferencia_Terminar
};
// A short Spanish text of a result, for a notice.
const char *Resultado_Tirada_Texto(Resultado_Tirada r);

struct Tirada;

// Bytes of file `archivo` from byte `desde`, `n` of them, in order: called on the pull's worker
// thread, with each piece as it arrives (at most 16 KiB or so). 0 to go on, -1 to stop (a block's
// hash failed): the pull then ends as TIRADA_DETENIDA. Keep it short: Cancelar_Tirada waits for a
// call under way.
typedef int (*Al_Llegar)(void *datos, guint32 archivo, guint64 desde, const guint8 *bytes, gsize n);
// How a pull ended, however it ended, once, on the main loop; `motivo` says more for a log line.
// The Tirada is freed when it returns.
typedef void (*Al_Acabar)(void *datos, Resultado_Tirada resultado, const char *motivo);
// A map's end: the holder's bytes (NULL and 0 unless TIRADA_HECHA), valid during the call only.
typedef void (*Al_Tener_Mapa)(void *datos, Resultado_Tirada resultado, const char *motivo, const guint8 *bits,
                              gsize largo);

// Pulls `largo` bytes (at least 1) of file `archivo` of offer `id` from `ip` (dotted IPv4), from
// byte `desde`. Main thread; never waits: the connection (the room's time-outs: the configured
// TIMEOUT_OUT to connect, ESPERA_NEGOCIACION_MS for the handshake), the requests (up to
// MAX_LARGO_PEDIDO each, EN_VUELO asked ahead) and the bytes run on a worker thread. Past
// MAX_TIRADAS_POR_DIRECCION pulls from `ip`, or MAX_TIRADAS in all, it is queued and starts, in
// order, as one ends. The handle stays valid until al_acabar has returned. NULL (nothing will be
// called) when the arguments are out of bounds: `ip` not an address, largo 0, or past
// MAX_TAMANHO_OFERTA.
Tirada *Tirar_Rangos(const char *ip, const guint8 id[LONG_ID_OFERTA], guint32 archivo, guint64 desde, guint64 largo,
                     Al_Llegar al_llegar, Al_Acabar al_acabar, void *datos);
// The map of blocks `ip` holds of offer `id`, likewise; al_tener_mapa is called once.
Tirada *Tirar_Mapa(const char *ip, const guint8 id[LONG_ID_OFERTA], Al_Tener_Mapa al_tener_mapa, void *datos);
// Stops a pull from the main loop: once it returns no al_llegar is under way or comes (it waits for
// one under way, never for the network); its end comes as TIRADA_CANCELADA, once, from the main
// loop later, unless it was already told (then nothing more). Only before al_acabar has returned.
void Cancelar_Tirada(Tirada *t);
int Transferencia_Tiradas();  // pulls running or queued now

// At quit: every pull ends as cancelled, every connection closes, and the workers are waited for,
// a few hundred milliseconds at most. Ends still to be told go to the main loop as usual.
void Transferencia_Terminar();

// Tests only: the stall time-out in place of ESPERA_ATASCO_MS (0 puts it back).
void Transferencia_Fijar_Espera_Atasco(int ms);
