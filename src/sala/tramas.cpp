// Frames of parlox/2 and the contents of each type. Every integer is big-endian.
//   LINEA     author(16) sequence(u64) moment(i64) flags(u8, bit 0: catch-up) base(u64)
//             nick length(u8) nick, then the text up to the end of the frame
//   RESUMEN   count(u16), then count times author(16) completo(u64)
//   PRESENCIA one byte, 1 away, 0 back
//   MIEMBROS  sender's author(16), then per member ip(u32) port(u16) author(16), to the end
//   NOTAS, PEDIDO  as RESUMEN
//   SERVIDA   age(u64, µs), then as LINEA
#include "tramas.hpp"

#include <glib.h>

#include <cstdlib>
#include <cstring>

// Turns the room's messages into framed bytes and back. Bytes from a link enter through
// Tramas_Alimentar, which holds an unfinished frame in that link's Lector_Tramas and passes whole
// ones to a callback; the Leer_ functions check the contents of such a frame and copy them out.
// The Trama_ functions go the other way, checking first and then writing header and contents into
// the caller's area. Nothing is shared between links, but each reader must be fed its link's bytes
// in the order they came.
constexpr std::size_t FIJO_LINEA = LONG_AUTOR + 8 + 8 + 1 + 8 + 1;
constexpr std::size_t ENTRADA_RESUMEN = LONG_AUTOR + 8;
constexpr std::size_t ENTRADA_MIEMBRO = 4 + 2 + LONG_AUTOR;
constexpr std::uint8_t BANDERA_ATRASADA = 1;
// Above this the area of a link is given back once its frame is handled: an idle link does not
// keep a big frame's room.
constexpr std::size_t AREA_RETENIDA = 4096;

// Fills from the last byte back, so the lowest byte of `v` lands in p[7]: 0x0102 gives p[6] = 1
// and p[7] = 2. Going byte by byte, it needs no alignment and does not depend on the host's byte
// order.
void Poner_U64(std::uint8_t *p, std::uint64_t v)
{
    for (int i = 7; i >= 0; i--) {
        p[i] = (std::uint8_t)v;
        v >>= 8;
    }
}

std::uint64_t Sacar_U64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = v << 8 | p[i];
    return v;
}

void Poner_U32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 3; i >= 0; i--, v >>= 8)
        p[i] = (std::uint8_t)v;
}

std::uint32_t Sacar_U32(const std::uint8_t *p)
{
    // Each byte is widened before its shift: left as an int, a first byte of 0x80 or more would be
    // shifted into the sign bit.
    return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}

void Poner_Cabecera(std::uint8_t *p, std::uint8_t tipo, std::size_t largo)
{
    p[0] = tipo;
    p[1] = (std::uint8_t)(largo >> 24);
    p[2] = (std::uint8_t)(largo >> 16);
    p[3] = (std::uint8_t)(largo >> 8);
    p[4] = (std::uint8_t)largo;
}

// The result can be anything up to 2^32 - 1, so callers compare it with MAX_TRAMA before they wait
// for that many bytes or make room for them.
static std::size_t Largo_Cabecera(const std::uint8_t *p)
{
    return (std::size_t)p[1] << 24 | (std::size_t)p[2] << 16 | (std::size_t)p[3] << 8 | p[4];
}

// Hands every whole frame in `p` to `al_leer`; what is left (less than a frame) stays unread.
// -1 when a frame is too long or `al_leer` refused one.
static int Entregar_Enteras(const std::uint8_t *&p, std::size_t &n, Al_Leer_Trama al_leer, void *datos)
{
    while (n >= CABECERA_TRAMA) {
        std::size_t largo = Largo_Cabecera(p);
        if (largo > MAX_TRAMA)
            return -1;
        // The loop condition keeps this subtraction from wrapping. `p` stays on the header of the
        // unfinished frame, so the tail that the caller copies begins with it.
        if (n - CABECERA_TRAMA < largo)
            break;
        if (al_leer(datos, p[0], p + CABECERA_TRAMA, largo) < 0)
            return -1;
        p += CABECERA_TRAMA + largo;
        n -= CABECERA_TRAMA + largo;
    }
    return 0;
}

// Only ever grows. When realloc fails the old area is still held by `l`, so Tramas_Liberar can
// free it.
static bool Crecer(Lector_Tramas *l, std::size_t tam)
{
    if (l->capacidad >= tam)
        return true;
    std::uint8_t *nueva = (std::uint8_t *)realloc(l->area, tam);
    if (nueva == NULL)
        return false;
    l->area = nueva;
    l->capacidad = tam;
    return true;
}

// l->usado tells the state: 0 nothing pending, under CABECERA_TRAMA part of a header, otherwise a
// header and part of its contents. Say 3 bytes come, then 10, and the first frame has 4 bytes of
// contents: the second call takes 2 to end the header and 4 for the contents, hands the frame
// over, and keeps the last 4 as the start of the next header.
int Tramas_Alimentar(Lector_Tramas *l, const void *bytes, std::size_t n, Al_Leer_Trama al_leer, void *datos)
{
    const std::uint8_t *p = (const std::uint8_t *)bytes;
    while (n > 0) {
        if (l->usado == 0) {
            // Nothing pending: whole frames are read where they lie, only the tail is copied.
            if (Entregar_Enteras(p, n, al_leer, datos) < 0)
                return -1;
            if (n == 0)
                break;
        }
        if (l->usado < CABECERA_TRAMA) {
            if (!Crecer(l, CABECERA_TRAMA))
                return -1;
            std::size_t toma = MIN(CABECERA_TRAMA - l->usado, n);
            memcpy(l->area + l->usado, p, toma);
            l->usado += toma;
            p += toma;
            n -= toma;
            if (l->usado < CABECERA_TRAMA)
                break;
        }
        std::size_t largo = Largo_Cabecera(l->area);
        // Room for the contents is asked for only once the length has passed its bound, so the
        // area never exceeds CABECERA_TRAMA + MAX_TRAMA.
        if (largo > MAX_TRAMA || !Crecer(l, CABECERA_TRAMA + largo))
            return -1;
        // `n` may be 0 here, when the header ended the input. A frame with no contents then takes
        // 0 bytes and is still handed over now.
        std::size_t toma = MIN(CABECERA_TRAMA + largo - l->usado, n);
        memcpy(l->area + l->usado, p, toma);
        l->usado += toma;
        p += toma;
        n -= toma;
        if (l->usado < CABECERA_TRAMA + largo)
            break;
        l->usado = 0;
        // The contents lie in l->area, or in the caller's bytes on the direct path, so `al_leer`
        // must copy what it wants to keep: the area may be freed or overwritten right after.
        int r = al_leer(datos, l->area[0], l->area + CABECERA_TRAMA, largo);
        if (l->capacidad > AREA_RETENIDA) {
            free(l->area);
            l->area = NULL;
            l->capacidad = 0;
        }
        if (r < 0)
            return -1;
    }
    return 0;
}

// Leaves the reader as if zero-initialised, so it may be fed again, and a second call does
// nothing.
void Tramas_Liberar(Lector_Tramas *l)
{
    free(l->area);
    l->area = NULL;
    l->usado = l->capacidad = 0;
}

// The bounds that both ends hold a line to.
static bool Linea_Valida(const char *nick, std::size_t largo_nick, const char *texto, std::size_t largo_texto,
                         std::uint64_t secuencia, int atrasada, std::uint64_t base)
{
    if (largo_nick == 0 || largo_nick > (std::size_t)MAX_NICK_TRAMA || largo_texto > (std::size_t)MAX_TEXTO_TRAMA)
        return false;
    // A base equal to the sequence number is allowed: the sender holds nothing of that author
    // below this line.
    if (secuencia == 0 || secuencia > MAX_SECUENCIA || (atrasada && base > secuencia))
        return false;
    // g_utf8_validate with a length refuses a zero byte inside it too.
    if (!g_utf8_validate(nick, (gssize)largo_nick, NULL) || !g_utf8_validate(texto, (gssize)largo_texto, NULL))
        return false;
    // Only the nick is barred from control bytes; the text may carry line breaks and tabs. Without
    // the cast, where char is signed, the bytes of an accented letter would be negative and pass
    // for control bytes.
    for (std::size_t i = 0; i < largo_nick; i++)
        if ((unsigned char)nick[i] < 0x20)
            return false;
    return true;
}

std::size_t Trama_Linea(const Linea_Trama *l, std::uint8_t *area, std::size_t tam)
{
    // Unterminated, either comes out one byte over its bound.
    std::size_t largo_nick = strnlen(l->nick, sizeof l->nick);
    std::size_t largo_texto = strnlen(l->texto, sizeof l->texto);
    if (!Linea_Valida(l->nick, largo_nick, l->texto, largo_texto, l->secuencia, l->atrasada, l->base))
        return 0;
    // A nick of 3 bytes and a text of 5 give 42 + 3 + 5 = 50, a frame of 55 with its header. The
    // largest line comes to 4237, so MAX_TRAMA needs no check here.
    std::size_t largo = FIJO_LINEA + largo_nick + largo_texto;
    if (tam < CABECERA_TRAMA + largo)
        return 0;
    Poner_Cabecera(area, TRAMA_LINEA, largo);
    std::uint8_t *p = area + CABECERA_TRAMA;
    memcpy(p, l->autor.b, LONG_AUTOR);
    p += LONG_AUTOR;
    Poner_U64(p, l->secuencia);
    Poner_U64(p + 8, (std::uint64_t)l->momento);
    p[16] = l->atrasada ? BANDERA_ATRASADA : 0;
    // A live line must carry 0, whatever l->base holds: Leer_Linea refuses it otherwise.
    Poner_U64(p + 17, l->atrasada ? l->base : 0);
    p[25] = (std::uint8_t)largo_nick;
    p += 26;
    memcpy(p, l->nick, largo_nick);
    memcpy(p + largo_nick, l->texto, largo_texto);
    return CABECERA_TRAMA + largo;
}

std::size_t Trama_Resumen(const Entrada_Resumen *e, int n, std::uint8_t *area, std::size_t tam)
{
    return Trama_Entradas(TRAMA_RESUMEN, e, n, area, tam);
}

std::size_t Trama_Entradas(std::uint8_t tipo, const Entrada_Resumen *e, int n, std::uint8_t *area, std::size_t tam)
{
    if (n < 0 || n > MAX_AUTORES)
        return 0;
    std::size_t largo = 2 + (std::size_t)n * ENTRADA_RESUMEN;
    if (largo > MAX_TRAMA || tam < CABECERA_TRAMA + largo)
        return 0;
    Poner_Cabecera(area, tipo, largo);
    std::uint8_t *p = area + CABECERA_TRAMA;
    p[0] = (std::uint8_t)(n >> 8);
    p[1] = (std::uint8_t)n;
    p += 2;
    for (int i = 0; i < n; i++, p += ENTRADA_RESUMEN) {
        memcpy(p, e[i].autor.b, LONG_AUTOR);
        Poner_U64(p + LONG_AUTOR, e[i].completo);
    }
    return CABECERA_TRAMA + largo;
}

std::size_t Trama_Servida(const Linea_Trama *l, std::int64_t ahora, std::uint8_t *area, std::size_t tam)
{
    // Keeps `tam - 8` below from wrapping to a huge size.
    if (tam < CABECERA_TRAMA + 8)
        return 0;
    // Written 8 bytes in, the line's contents land at once in their final place, from byte 13. The
    // age must wait until this is done, since it takes bytes 5 to 12, where the line's own header
    // is first written.
    std::size_t largo = Trama_Linea(l, area + 8, tam - 8);
    if (largo == 0)
        return 0;
    // The line's header moves in front of the age.
    memmove(area, area + 8, CABECERA_TRAMA);
    Poner_Cabecera(area, TRAMA_SERVIDA, largo - CABECERA_TRAMA + 8);
    // If the clock was set back since the line came, the difference is negative; it is sent as 0
    // rather than as an enormous unsigned age.
    Poner_U64(area + CABECERA_TRAMA, (std::uint64_t)MAX(ahora - l->recibida, 0));
    return largo + 8;
}

std::size_t Trama_Presencia(int fuera, std::uint8_t *area, std::size_t tam)
{
    if (tam < CABECERA_TRAMA + 1)
        return 0;
    Poner_Cabecera(area, TRAMA_PRESENCIA, 1);
    area[CABECERA_TRAMA] = fuera ? 1 : 0;
    return CABECERA_TRAMA + 1;
}

std::size_t Trama_Miembros(const Id_Autor *propio, const Miembro_Trama *m, int n, std::uint8_t *area, std::size_t tam)
{
    if (n < 0 || n > MAX_MIEMBROS_TRAMA)
        return 0;
    // At MAX_MIEMBROS_TRAMA entries this is 16 + 128 * 22 = 2832, well within MAX_TRAMA.
    std::size_t largo = LONG_AUTOR + (std::size_t)n * ENTRADA_MIEMBRO;
    if (tam < CABECERA_TRAMA + largo)
        return 0;
    Poner_Cabecera(area, TRAMA_MIEMBROS, largo);
    std::uint8_t *p = area + CABECERA_TRAMA;
    memcpy(p, propio->b, LONG_AUTOR);
    p += LONG_AUTOR;
    for (int i = 0; i < n; i++, p += ENTRADA_MIEMBRO) {
        for (int b = 0; b < 4; b++)
            p[b] = (std::uint8_t)(m[i].ip >> (24 - 8 * b));
        p[4] = (std::uint8_t)(m[i].puerto >> 8);
        p[5] = (std::uint8_t)m[i].puerto;
        memcpy(p + 6, m[i].autor.b, LONG_AUTOR);
    }
    return CABECERA_TRAMA + largo;
}

int Leer_Linea(const std::uint8_t *carga, std::size_t largo, Linea_Trama *l)
{
    if (largo < FIJO_LINEA)
        return 0;
    const std::uint8_t *p = carga + LONG_AUTOR;
    std::uint64_t secuencia = Sacar_U64(p);
    std::int64_t momento = (std::int64_t)Sacar_U64(p + 8);
    int atrasada = p[16] & BANDERA_ATRASADA;  // other bits are left to later builds
    std::uint64_t base = Sacar_U64(p + 17);
    std::size_t largo_nick = p[25];
    // The nick's length comes from the peer: with 50 bytes of contents 8 follow the fixed part, so
    // a nick said to have 9 is refused.
    if (largo - FIJO_LINEA < largo_nick)
        return 0;
    const char *nick = (const char *)carga + FIJO_LINEA;
    const char *texto = nick + largo_nick;
    std::size_t largo_texto = largo - FIJO_LINEA - largo_nick;
    if (!atrasada && base != 0)
        return 0;
    // Must come before the copies: its bounds are what makes nick and text fit in `l` with their
    // terminators, which the frame does not carry. On refusal `l` is left untouched.
    if (!Linea_Valida(nick, largo_nick, texto, largo_texto, secuencia, atrasada, base))
        return 0;
    memcpy(l->autor.b, carga, LONG_AUTOR);
    l->secuencia = secuencia;
    l->momento = momento;
    l->recibida = 0;  // the receiver's to set
    l->atrasada = atrasada;
    l->base = base;
    memcpy(l->nick, nick, largo_nick);
    l->nick[largo_nick] = '\0';
    memcpy(l->texto, texto, largo_texto);
    l->texto[largo_texto] = '\0';
    return 1;
}

int Leer_Servida(const std::uint8_t *carga, std::size_t largo, std::int64_t ahora, Linea_Trama *l)
{
    if (largo < 8 || !Leer_Linea(carga + 8, largo - 8, l))
        return 0;
    // Capped while still unsigned: an age above the signed range would turn negative and put the
    // reception in the future.
    std::uint64_t edad = MIN(Sacar_U64(carga), (std::uint64_t)24 * 3600 * G_USEC_PER_SEC);
    l->recibida = ahora - (std::int64_t)edad;
    return 1;
}

int Leer_Resumen(const std::uint8_t *carga, std::size_t largo, Entrada_Resumen *e, int max)
{
    if (largo < 2)
        return -1;
    std::size_t n = (std::size_t)carga[0] << 8 | carga[1];
    // The length must match the count exactly: 3 entries need 2 + 3 * 24 = 74 bytes, no more and
    // no less. A summary of no entries is valid and returns 0.
    if (n > (std::size_t)(max < 0 ? 0 : max) || largo != 2 + n * ENTRADA_RESUMEN)
        return -1;
    const std::uint8_t *p = carga + 2;
    for (std::size_t i = 0; i < n; i++, p += ENTRADA_RESUMEN) {
        memcpy(e[i].autor.b, p, LONG_AUTOR);
        e[i].completo = Sacar_U64(p + LONG_AUTOR);
    }
    return (int)n;
}

int Leer_Presencia(const std::uint8_t *carga, std::size_t largo)
{
    if (largo != 1 || carga[0] > 1)
        return -1;
    return carga[0];
}

int Leer_Miembros(const std::uint8_t *carga, std::size_t largo, Id_Autor *propio, Miembro_Trama *m, int max)
{
    // The frame carries no count, so it follows from the length: 60 bytes are 16 of the sender's
    // id and two members of 22.
    if (largo < LONG_AUTOR || (largo - LONG_AUTOR) % ENTRADA_MIEMBRO != 0)
        return -1;
    std::size_t n = (largo - LONG_AUTOR) / ENTRADA_MIEMBRO;
    if (n > (std::size_t)(max < 0 ? 0 : max))
        return -1;
    memcpy(propio->b, carga, LONG_AUTOR);
    const std::uint8_t *p = carga + LONG_AUTOR;
    for (std::size_t i = 0; i < n; i++, p += ENTRADA_MIEMBRO) {
        m[i].ip = (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
        m[i].puerto = (std::uint16_t)(p[4] << 8 | p[5]);
        memcpy(m[i].autor.b, p + 6, LONG_AUTOR);
    }
    return (int)n;
}

int Ritmo_Excedido(Ritmo_Tramas *ritmo, int maximo) { return Ritmo_Excedido_En(ritmo, maximo, g_get_monotonic_time()); }

int Ritmo_Excedido_En(Ritmo_Tramas *ritmo, int maximo, std::int64_t ahora)
{
    // The window is fixed, not sliding: it opens with the first frame that comes a second or more
    // after the last one opened. Up to `maximo` frames at the end of one window and as many at the
    // start of the next all pass.
    if (ahora - ritmo->ventana >= G_USEC_PER_SEC) {
        ritmo->ventana = ahora;
        ritmo->cuenta = 0;
    }
    // The frame is counted before comparing, so with a `maximo` of 3 the fourth in a window is the
    // first to give 1.
    return ++ritmo->cuenta > maximo;
}
