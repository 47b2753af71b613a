/*
 * Turns an offer's announcement into bytes for the room's links and reads a peer's bytes back into
 * an Anuncio. Escribir_Anuncio checks nothing and counts on fields already within their sizes;
 * Leer_Anuncio checks the lengths before it copies anything and the contents afterwards. Both use
 * the same fixed offsets, so a change to one has to be made in the other.
 */
#include "anuncio_oferta.hpp"

#include <cstring>

int Es_Cero(const guint8 *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return 0;
    return 1;
}

std::size_t Escribir_Anuncio(const Anuncio *a, guint8 *p)
{
    // Both texts must be terminated and within their limits. A nick of 3 bytes and a name of 5
    // give 105 + 3 + 2 + 5 = 115 bytes.
    std::size_t largo_nick = strlen(a->nick), largo_nombre = strlen(a->nombre);
    memcpy(p, a->id, 16);
    memcpy(p + 16, a->autor.b, 16);
    Poner_U64(p + 32, (guint64)a->momento);
    memcpy(p + 40, a->destinatario.b, 16);
    Poner_U64(p + 56, a->total);
    Poner_U32(p + 64, a->archivos);
    Poner_U32(p + 68, a->largo_manifiesto);
    memcpy(p + 72, a->hash, 32);
    p[104] = (guint8)largo_nick;
    memcpy(p + FIJO_ANUNCIO, a->nick, largo_nick);
    guint8 *q = p + FIJO_ANUNCIO + largo_nick;
    // High byte first: a name of 300 bytes is written as 1, 44.
    q[0] = (guint8)(largo_nombre >> 8);
    q[1] = (guint8)largo_nombre;
    memcpy(q + 2, a->nombre, largo_nombre);
    return FIJO_ANUNCIO + largo_nick + 2 + largo_nombre;
}

int Leer_Anuncio(const guint8 *p, std::size_t largo, Anuncio *a, char *motivo, gsize tam)
{
    // The zeros also end `nick` and `nombre`, which are copied below without a terminator.
    memset(a, 0, sizeof *a);
    if (largo < FIJO_ANUNCIO)
        return Fallar_Con(motivo, tam, "anuncio corto");
    std::size_t largo_nick = p[104];
    // The 2 bytes of the name's length must be there before q[0] and q[1] are read.
    if (largo_nick > MAX_NICK_TRAMA || largo < FIJO_ANUNCIO + largo_nick + 2)
        return Fallar_Con(motivo, tam, "nick fuera de medida");
    const guint8 *q = p + FIJO_ANUNCIO + largo_nick;
    std::size_t largo_nombre = (std::size_t)q[0] << 8 | q[1];
    if (largo != FIJO_ANUNCIO + largo_nick + 2 + largo_nombre)
        return Fallar_Con(motivo, tam, "largo del anuncio incoherente");
    if (largo_nombre > MAX_LONG_COMPONENTE)
        return Fallar_Con(motivo, tam, "nombre de mas de %d bytes", MAX_LONG_COMPONENTE);
    memcpy(a->id, p, 16);
    memcpy(a->autor.b, p + 16, 16);
    a->momento = (gint64)Sacar_U64(p + 32);
    memcpy(a->destinatario.b, p + 40, 16);
    a->total = Sacar_U64(p + 56);
    a->archivos = Sacar_U32(p + 64);
    a->largo_manifiesto = Sacar_U32(p + 68);
    memcpy(a->hash, p + 72, 32);
    memcpy(a->nick, p + FIJO_ANUNCIO, largo_nick);
    memcpy(a->nombre, q + 2, largo_nombre);
    if (Es_Cero(a->id, 16))
        return Fallar_Con(motivo, tam, "oferta sin id");
    // With a length given, a zero byte inside the nick fails here too, so the loop below sees all
    // of it.
    if (!g_utf8_validate(a->nick, (gssize)largo_nick, NULL))
        return Fallar_Con(motivo, tam, "nick no UTF-8");
    for (const char *c = a->nick; *c != '\0'; c = g_utf8_next_char(c))
        if (g_unichar_iscntrl(g_utf8_get_char(c)))
            return Fallar_Con(motivo, tam, "nick con caracteres de control");
    if (!Nombre_Valido(a->nombre, largo_nombre, motivo, tam))
        return 0;
    if (a->total > MAX_TAMANHO_OFERTA)
        return Fallar_Con(motivo, tam, "oferta de mas de 1 TB");
    if (a->archivos == 0 || a->archivos > MAX_ENTRADAS_OFERTA)
        return Fallar_Con(motivo, tam, "numero de archivos fuera de medida");
    if (a->largo_manifiesto == 0 || a->largo_manifiesto > MAX_LARGO_MANIFIESTO)
        return Fallar_Con(motivo, tam, "manifiesto fuera de medida");
    return 1;
}

