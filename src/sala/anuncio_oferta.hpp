// An offer's announcement as it goes round the room's framed links (TRAMA_OFERTA): who offers what,
// how big, to whom, and the length and SHA-256 of the manifest that holds the rest.
//
// id (16), author (16), the author's time (u64, UTC µs), the one member it is for (16; zeros: the
// room), total bytes (u64), files (u32), the manifest's length (u32) and SHA-256 (32), the nick
// (u8 length, bytes), the name shown (u16 length, bytes). A frame adds its age at the sender (u64
// µs) after all that: an offer lives a day from when the room first had it, wherever it is passed.
#pragma once

#include <glib.h>

#include <cstddef>

#include "manifiesto.hpp"
#include "tramas.hpp"

constexpr std::size_t FIJO_ANUNCIO = 16 + 16 + 8 + 16 + 8 + 4 + 4 + 32 + 1;
constexpr std::size_t MAX_ANUNCIO = FIJO_ANUNCIO + MAX_NICK_TRAMA + 2 + MAX_LONG_COMPONENTE;
constexpr guint32 MAX_LARGO_MANIFIESTO = 64u << 20;

struct Anuncio {
    guint8 id[LONG_ID_OFERTA];
    Id_Autor autor;
    gint64 momento;
    Id_Autor destinatario;  // all zeros: the room
    guint64 total;
    guint32 archivos;
    guint32 largo_manifiesto;
    guint8 hash[LONG_HASH_ARCHIVO];
    char nick[MAX_NICK_TRAMA + 1];
    char nombre[MAX_LONG_COMPONENTE + 1];
};

// Writes `a` into `p` (MAX_ANUNCIO bytes) and returns its length.
std::size_t Escribir_Anuncio(const Anuncio *a, guint8 *p);
// A peer's announcement read back, every field bounded (an id of zeros, a nick that is not UTF-8 or
// holds a control character, a name another copy's disk would refuse, over 1 TB, no file or more
// than MAX_ENTRADAS_OFERTA, a manifest of no bytes or over MAX_LARGO_MANIFIESTO, a length that does
// not add up): 1, or 0 and the reason in `motivo` (`tam` bytes).
int Leer_Anuncio(const guint8 *p, std::size_t largo, Anuncio *a, char *motivo, gsize tam);
// 1 when the `n` bytes are all zero.
int Es_Cero(const guint8 *p, std::size_t n);
