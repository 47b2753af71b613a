// The bytes of a file connection (ALPN "parlox-archivo/1"), inside TLS: the taker's requests and
// the holder's answers. Only these two readers ever look at bytes a peer sent on one, and each
// bounds every field before anything trusts it.
//
// A request is LONG_PEDIDO bytes: its kind (1: a byte range, 2: the map of blocks held), the offer's
// id, then the file's index, where the range starts and how long it is, all big-endian. A map's
// request carries zeros in the last three.
// An answer is a run of pieces, each a status byte and a big-endian 32-bit count, then that many
// bytes: pieces of bytes (ESTADO_DADO, count above 0), and one that ends the answer, either
// ESTADO_DADO with a count of 0 (all given) or a refusal with a count of 0.
#pragma once

#include <glib.h>

#include <cstddef>

#include "manifiesto.hpp"  // LONG_ID_OFERTA, ARCHIVO_MANIFIESTO, MAX_TAMANHO_OFERTA

constexpr std::size_t LONG_PEDIDO = 1 + LONG_ID_OFERTA + 4 + 8 + 8;
constexpr std::size_t LONG_CABECERA_TROZO = 5;
constexpr guint64 MAX_LARGO_PEDIDO = 64u << 20;   // bytes one request may ask for
constexpr guint32 MAX_TROZO = 256u << 10;         // bytes of one piece of an answer
constexpr std::size_t MAX_MAPA = 1u << 20;        // bytes of a map of blocks held

enum Tipo_Pedido : guint8 { PEDIDO_RANGO = 1, PEDIDO_MAPA = 2 };

// What an answer says of a request; the same numbers go on the wire.
enum Estado_Archivo : guint8 {
    ESTADO_DADO = 0,          // the bytes (or the map) follow
    ESTADO_SIN_OFERTA = 1,    // no such offer or file here
    ESTADO_NO_PARA_TI = 2,    // a private offer to another member
    ESTADO_CAMBIADO = 3,      // the file changed since it was offered: it is no longer served
    ESTADO_NO_TENIDO = 4,     // this copy does not hold those bytes
    ESTADO_FUERA = 5,         // the range goes past the end of the file
    ESTADO_OCUPADO = 6,       // too many file connections from the taker's address (or in all)
};
constexpr guint8 MAX_ESTADO = ESTADO_OCUPADO;

struct Pedido_Archivo {
    guint8 tipo;  // Tipo_Pedido
    guint8 id[LONG_ID_OFERTA];
    guint32 archivo;
    guint64 desde;
    guint64 largo;
};

// 1 when the bytes are a request this module serves: a known kind; for a range, a length from 1 to
// MAX_LARGO_PEDIDO that ends within MAX_TAMANHO_OFERTA; for a map, zeros. 0 otherwise.
int Leer_Pedido(const guint8 bytes[LONG_PEDIDO], Pedido_Archivo *pedido);
void Escribir_Pedido(const Pedido_Archivo *pedido, guint8 bytes[LONG_PEDIDO]);
void Escribir_Cabecera_Trozo(guint8 cabecera[LONG_CABECERA_TROZO], guint8 estado, guint32 largo);

// The taker's reader of one answer after another, fed the bytes as they come in any cut.
struct Lector_Respuesta {
    guint8 cabecera[LONG_CABECERA_TROZO];
    std::size_t en_cabecera;  // bytes of the next piece's header taken so far
    guint32 resta_trozo;      // bytes of the current piece still to come
    guint64 resta_pedido;     // bytes the current answer may still give (what was asked, less what came)
};
// What feeding it found; it stops at the first thing other than bytes.
enum Paso_Respuesta {
    RESPUESTA_SIGUE,    // every byte fed was taken; the answer goes on
    RESPUESTA_FIN,      // the answer ended (its status in *estado); bytes after it are not taken
    RESPUESTA_INVALIDA, // the peer broke the format: a count over MAX_TROZO or past what was asked,
                        // an unknown status, a refusal with a count
};
// Starts the reader on the answer to a request of `largo` bytes (MAX_MAPA for a map).
void Lector_Empezar(Lector_Respuesta *l, guint64 largo);
// Takes from `datos` (`n` bytes) up to the end of the current answer. Bytes of pieces go to
// `bytes(ctx, p, k)` as they come, in order; a call returning -1 stops the feed (the result is then
// RESPUESTA_INVALIDA with *tomados where it stopped). *tomados: how many of the `n` were taken.
Paso_Respuesta Lector_Alimentar(Lector_Respuesta *l, const guint8 *datos, std::size_t n, std::size_t *tomados,
                                guint8 *estado, int (*bytes)(void *ctx, const guint8 *p, std::size_t k), void *ctx);
