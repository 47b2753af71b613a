/*
 * Converts requests and piece headers to and from their wire bytes, and cuts the taker's incoming
 * stream into the pieces of an answer. Nothing is kept here between calls: progress through an
 * answer lives in the caller's Lector_Respuesta, so Lector_Empezar must run before the first
 * Lector_Alimentar of each answer.
 */
#include "transferencia_protocolo.hpp"

#include <cstring>

static guint64 Leer_64(const guint8 *p)
{
    guint64 v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | p[i];
    return v;
}

// Without the casts a byte of 0x80 or more shifted by 24 would overflow a signed int.
static guint32 Leer_32(const guint8 *p) { return ((guint32)p[0] << 24) | ((guint32)p[1] << 16) | ((guint32)p[2] << 8) | p[3]; }

static void Poner_64(guint8 *p, guint64 v)
{
    for (int i = 7; i >= 0; i--, v >>= 8)
        p[i] = (guint8)v;
}

static void Poner_32(guint8 *p, guint32 v)
{
    for (int i = 3; i >= 0; i--, v >>= 8)
        p[i] = (guint8)v;
}

// *pedido is filled in even when the result is 0, so its fields mean nothing until that is
// checked.
int Leer_Pedido(const guint8 bytes[LONG_PEDIDO], Pedido_Archivo *pedido)
{
    pedido->tipo = bytes[0];
    memcpy(pedido->id, bytes + 1, LONG_ID_OFERTA);
    pedido->archivo = Leer_32(bytes + 1 + LONG_ID_OFERTA);
    pedido->desde = Leer_64(bytes + 5 + LONG_ID_OFERTA);
    pedido->largo = Leer_64(bytes + 13 + LONG_ID_OFERTA);
    if (pedido->tipo == PEDIDO_MAPA)
        return pedido->archivo == 0 && pedido->desde == 0 && pedido->largo == 0;
    if (pedido->tipo != PEDIDO_RANGO)
        return 0;
    // Subtracting keeps the sum from wrapping.
    return pedido->largo >= 1 && pedido->largo <= MAX_LARGO_PEDIDO && pedido->desde <= MAX_TAMANHO_OFERTA &&
           pedido->largo <= MAX_TAMANHO_OFERTA - pedido->desde;
}

void Escribir_Pedido(const Pedido_Archivo *pedido, guint8 bytes[LONG_PEDIDO])
{
    bytes[0] = pedido->tipo;
    memcpy(bytes + 1, pedido->id, LONG_ID_OFERTA);
    // These offsets must stay equal to those in Leer_Pedido.
    Poner_32(bytes + 1 + LONG_ID_OFERTA, pedido->archivo);
    Poner_64(bytes + 5 + LONG_ID_OFERTA, pedido->desde);
    Poner_64(bytes + 13 + LONG_ID_OFERTA, pedido->largo);
}

void Escribir_Cabecera_Trozo(guint8 cabecera[LONG_CABECERA_TROZO], guint8 estado, guint32 largo)
{
    cabecera[0] = estado;
    Poner_32(cabecera + 1, largo);
}

void Lector_Empezar(Lector_Respuesta *l, guint64 largo)
{
    memset(l, 0, sizeof *l);
    l->resta_pedido = largo;
}

Paso_Respuesta Lector_Alimentar(Lector_Respuesta *l, const guint8 *datos, std::size_t n, std::size_t *tomados,
                                guint8 *estado, int (*bytes)(void *ctx, const guint8 *p, std::size_t k), void *ctx)
{
    std::size_t i = 0;
    Paso_Respuesta paso = RESPUESTA_SIGUE;
    while (i < n) {
        // A piece may span calls: a header counting 8 with 5 bytes behind it leaves resta_trozo at
        // 3, and the next call resumes here.
        if (l->resta_trozo > 0) {
            std::size_t k = n - i < l->resta_trozo ? n - i : l->resta_trozo;
            l->resta_trozo -= (guint32)k;
            if (bytes(ctx, datos + i, k) < 0) {
                paso = RESPUESTA_INVALIDA;
                // The refused bytes still count as taken.
                i += k;
                break;
            }
            i += k;
            continue;
        }
        l->cabecera[l->en_cabecera++] = datos[i++];
        if (l->en_cabecera < LONG_CABECERA_TROZO)
            continue;
        l->en_cabecera = 0;
        guint32 largo = Leer_32(l->cabecera + 1);
        *estado = l->cabecera[0];
        // After 60 of 100 bytes asked, a count of 41 fails here.
        if (*estado > MAX_ESTADO || largo > MAX_TROZO || largo > l->resta_pedido ||
            (*estado != ESTADO_DADO && largo != 0)) {
            paso = RESPUESTA_INVALIDA;
            break;
        }
        if (largo == 0) {
            // An answer may end short, as a map usually does; resta_pedido then keeps the
            // shortfall.
            paso = RESPUESTA_FIN;
            break;
        }
        l->resta_trozo = largo;
        // The whole piece is deducted at its header, before its bytes arrive.
        l->resta_pedido -= largo;
    }
    *tomados = i;
    return paso;
}
