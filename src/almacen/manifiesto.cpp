/*
 * Describes an offer of files as a manifest (paths, sizes, SHA-256 of blocks and of whole files),
 * turns it into bytes and back, and reads the offered files for serving. Preparar_Manifiesto
 * starts a thread that lists the files, derives the block size from their sizes, lays out the
 * blocks and hashes them; progress and the end return as idles on the main loop. The thread also
 * yields an origin, the local paths and stat figures that Leer_Origen later checks.
 * Decodificar_Manifiesto applies the builder's rules again, so changing a rule affects both
 * directions.
 */
#include "manifiesto.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "registro.hpp"

// ---- Rules every name and path obeys ----

guint32 Bloques_Archivo(guint64 tamanho, guint32 tam_bloque)
{
    // Rounds up: 10 bytes in blocks of 4 give (10 + 3) / 4 = 3, the last one short. An empty file
    // has 0 blocks. The block size must not be 0.
    return (guint32)((tamanho + tam_bloque - 1) / tam_bloque);
}

// Picks the smallest size, doubling from BLOQUE_MINIMO up to 2^31, at which the files together
// need no more than MAX_BLOQUES_OFERTA blocks; 0 when none does. Files do not share blocks, so
// sizes 10 and 5 in blocks of 4 count 3 + 2 = 5, not 4. The result depends on the sizes alone,
// which lets the decoder compute it again and compare.
guint32 Tam_Bloque_Oferta(const guint64 *tamanhos, int n)
{
    for (guint64 bloque = BLOQUE_MINIMO; bloque <= (1ULL << 31); bloque *= 2) {
        guint64 bloques = 0;
        // Stops adding once past the limit, since this block size is already ruled out.
        for (int i = 0; i < n && bloques <= MAX_BLOQUES_OFERTA; i++)
            bloques += (tamanhos[i] + bloque - 1) / bloque;
        if (bloques <= MAX_BLOQUES_OFERTA)
            return (guint32)bloque;
    }
    return 0;
}

// Cuts the text at its first byte that is not valid UTF-8. A print that ran out of room may have
// split a character of several bytes, and the half left at the end goes here. The text must end in
// NUL.
void Cerrar_Motivo(char *motivo)
{
    const char *fin;
    if (!g_utf8_validate(motivo, -1, &fin))
        *(char *)fin = '\0';
}

// The result is 0 in every case, so a check can fail with `return Fallar_Con(...)` or `bien =
// Fallar_Con(...)`. A NULL or zero-sized `motivo` means that the caller wants no reason.
int Fallar_Con(char *motivo, gsize tam, const char *formato, ...)
{
    if (motivo != NULL && tam > 0) {
        va_list args;
        va_start(args, formato);
        g_vsnprintf(motivo, tam, formato, args);
        va_end(args);
        Cerrar_Motivo(motivo);
    }
    return 0;
}

// A name as a reason shows it: escaped as the log escapes what came from the network.
#define ESCAPADO(area, texto, largo) Registro_Escapar((texto), (largo), (area), sizeof (area))

// Judges one component of a path, which need not end in NUL; 1 when it is allowed. The length and
// UTF-8 checks come first because the loop below steps by whole characters and relies on valid
// text.
int Nombre_Valido(const char *nombre, gsize largo, char *motivo, gsize tam)
{
    // Four output bytes for each of the 60 input bytes shown at most, with some to spare.
    char visto[4 * 64];
    if (largo == 0)
        return Fallar_Con(motivo, tam, "nombre vacío");
    if (largo > MAX_LONG_COMPONENTE)
        return Fallar_Con(motivo, tam, "nombre de más de %d bytes: «%s…»", MAX_LONG_COMPONENTE,
                          ESCAPADO(visto, nombre, 60));
    if (!g_utf8_validate(nombre, (gssize)largo, NULL))
        return Fallar_Con(motivo, tam, "nombre que no es UTF-8 válido: «%s»", ESCAPADO(visto, nombre, MIN(largo, 60)));
    // "." and ".." are legal UTF-8 but would name a folder itself or its parent.
    if ((largo == 1 && nombre[0] == '.') || (largo == 2 && nombre[0] == '.' && nombre[1] == '.'))
        return Fallar_Con(motivo, tam, "nombre no permitido: «%.*s»", (int)largo, nombre);
    for (const char *p = nombre; p < nombre + largo; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c == '/')
            return Fallar_Con(motivo, tam, "nombre con «/»: «%s»", ESCAPADO(visto, nombre, MIN(largo, 60)));
        // Control and format characters can be invisible or change the order in which the text is
        // drawn, so a name holding them could look like another one.
        GUnicodeType tipo = g_unichar_type(c);
        if (tipo == G_UNICODE_CONTROL || tipo == G_UNICODE_FORMAT || tipo == G_UNICODE_LINE_SEPARATOR ||
            tipo == G_UNICODE_PARAGRAPH_SEPARATOR)
            return Fallar_Con(motivo, tam, "nombre con un carácter de control o de formato (U+%04X): «%s»", c,
                              ESCAPADO(visto, nombre, MIN(largo, 60)));
    }
    return 1;
}

// Checks a relative path by passing each piece between slashes to Nombre_Valido, whose reason is
// the one reported.
int Ruta_Valida(const char *ruta, gsize largo, char *motivo, gsize tam)
{
    if (largo == 0)
        return Fallar_Con(motivo, tam, "ruta vacía");
    if (largo > MAX_LONG_RUTA)
        return Fallar_Con(motivo, tam, "ruta de más de %d bytes", MAX_LONG_RUTA);
    if (ruta[0] == '/')
        return Fallar_Con(motivo, tam, "ruta absoluta");
    const char *fin = ruta + largo;
    // The `<=` matters: for "a/" the last turn starts at `fin` with an empty piece, which
    // Nombre_Valido refuses. With `<` a trailing slash would pass. "a//b" fails the same way in
    // the middle.
    for (const char *p = ruta; p <= fin;) {
        const char *barra = (const char *)memchr(p, '/', fin - p);
        const char *corte = barra ? barra : fin;
        if (!Nombre_Valido(p, corte - p, motivo, tam))
            return 0;
        p = corte + 1;
    }
    return 1;
}

// ---- Hashing ----

void Hash_Manifiesto(const guint8 *bytes, gsize largo, guint8 hash[LONG_HASH_ARCHIVO])
{
    gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes, largo, hash);
}

// The hashes of all entries lie in one array, in entry order. With a first block of 3, block 1 of
// the entry is hash 4, at byte 4 * 32 = 128. Neither index is checked, and Repartir_Bloques must
// have run before.
const guint8 *Hash_Bloque(const Manifiesto *manifiesto, int entrada, guint32 bloque)
{
    return manifiesto->hashes_bloques + (gsize)(manifiesto->entradas[entrada].primer_bloque + bloque) * LONG_HASH_ARCHIVO;
}

// Gives every entry its first block and count under the manifest's block size; returns the total
// of blocks (past MAX_BLOQUES_OFERTA it stops counting).
static guint64 Repartir_Bloques(Manifiesto *m)
{
    guint64 bloques = 0;
    for (int i = 0; i < m->num_entradas; i++) {
        Entrada_Manifiesto *e = &m->entradas[i];
        e->num_bloques = Bloques_Archivo(e->tamanho, m->tam_bloque);
        // The entry starts where the ones before it end: counts of 3, 0 and 2 give first blocks 0,
        // 3 and 3, and a total of 5. An empty file thus shares its start with the next entry. The
        // clamp keeps an oversized sum from wrapping in 32 bits; the 64-bit total still shows the
        // excess to the decoder.
        e->primer_bloque = (guint32)MIN(bloques, G_MAXUINT32);
        bloques += e->num_bloques;
    }
    return bloques;
}

// Accepts NULL and half-built manifests: num_entradas tells how many paths to free, and members
// not filled yet are NULL.
void Liberar_Manifiesto(Manifiesto *manifiesto)
{
    if (manifiesto == NULL)
        return;
    for (int i = 0; i < manifiesto->num_entradas; i++)
        g_free(manifiesto->entradas[i].ruta);
    g_free(manifiesto->entradas);
    g_free(manifiesto->hashes_bloques);
    g_free(manifiesto);
}

// As with the manifest, entries that hashing did not reach hold a NULL path, which g_free ignores.
void Liberar_Origen(Origen_Manifiesto *origen)
{
    if (origen == NULL)
        return;
    for (int i = 0; i < origen->num_entradas; i++)
        g_free(origen->entradas[i].ruta_local);
    g_free(origen->entradas);
    g_free(origen);
}

// ---- The encoded form ----

static const char MAGIA[4] = {'P', 'X', 'M', 'F'};
// The decoder refuses any other number. A change to the order or width of what
// Codificar_Manifiesto writes needs a new one, or old bytes would be read under the new layout.
constexpr guint8 VERSION_MANIFIESTO = 1;

// Numbers are written with the most significant byte first, whatever the machine's own order:
// 0x0102 goes out as 01 02. The Tomar_ functions read them back the same way.
static void Poner_U16(GByteArray *b, guint16 v)
{
    guint8 x[2] = {(guint8)(v >> 8), (guint8)v};
    g_byte_array_append(b, x, 2);
}
static void Poner_U32(GByteArray *b, guint32 v)
{
    guint8 x[4] = {(guint8)(v >> 24), (guint8)(v >> 16), (guint8)(v >> 8), (guint8)v};
    g_byte_array_append(b, x, 4);
}
static void Poner_U64(GByteArray *b, guint64 v)
{
    Poner_U32(b, (guint32)(v >> 32));
    Poner_U32(b, (guint32)v);
}
// A 16-bit length and then the bytes, without a NUL. The length is capped at 65535 so that it
// agrees with the bytes that follow.
static void Poner_Texto(GByteArray *b, const char *texto)
{
    gsize largo = MIN(strlen(texto), (gsize)G_MAXUINT16);
    Poner_U16(b, (guint16)largo);
    g_byte_array_append(b, (const guint8 *)texto, largo);
}

// Layout: magic, version, block size, total size, number of entries, number of blocks, offer name,
// then path, size and hash per entry, and last the block hashes. Decodificar_Manifiesto takes them
// in this same order. The caller gets the buffer and releases it with g_free.
guint8 *Codificar_Manifiesto(const Manifiesto *m, gsize *largo)
{
    // A first guess at the size to save regrowing; the array grows by itself when paths are
    // longer.
    GByteArray *b = g_byte_array_sized_new(64 + m->num_entradas * 80 + m->num_bloques * LONG_HASH_ARCHIVO);
    g_byte_array_append(b, (const guint8 *)MAGIA, sizeof MAGIA);
    g_byte_array_append(b, &VERSION_MANIFIESTO, 1);
    Poner_U32(b, m->tam_bloque);
    Poner_U64(b, m->total);
    Poner_U32(b, (guint32)m->num_entradas);
    Poner_U32(b, m->num_bloques);
    Poner_Texto(b, m->nombre);
    for (int i = 0; i < m->num_entradas; i++) {
        Poner_Texto(b, m->entradas[i].ruta);
        Poner_U64(b, m->entradas[i].tamanho);
        g_byte_array_append(b, m->entradas[i].hash, LONG_HASH_ARCHIVO);
    }
    g_byte_array_append(b, m->hashes_bloques, m->num_bloques * LONG_HASH_ARCHIVO);
    *largo = b->len;
    return g_byte_array_free(b, FALSE);
}

// A reader that never runs past its buffer: each take fails once fewer bytes are left.
struct Lector {
    // `p` is the next byte to read and `fin` is one past the last.
    const guint8 *p, *fin;
};
// Hands out a pointer into the buffer, not a copy, so it lasts as long as the caller's bytes. The
// request is compared with what is left rather than added to `p`, so a huge `n` cannot overflow
// the pointer. On failure the reader does not move.
static bool Tomar(Lector *l, gsize n, const guint8 **salida)
{
    if ((gsize)(l->fin - l->p) < n)
        return false;
    *salida = l->p;
    l->p += n;
    return true;
}
static bool Tomar_U16(Lector *l, guint32 *v)
{
    const guint8 *x;
    if (!Tomar(l, 2, &x))
        return false;
    *v = (guint32)x[0] << 8 | x[1];
    return true;
}
static bool Tomar_U32(Lector *l, guint32 *v)
{
    const guint8 *x;
    if (!Tomar(l, 4, &x))
        return false;
    *v = (guint32)x[0] << 24 | (guint32)x[1] << 16 | (guint32)x[2] << 8 | x[3];
    return true;
}
// With 4 to 7 bytes left the high half is consumed before this fails; the decoder gives up at a
// failed take, so the position no longer matters.
static bool Tomar_U64(Lector *l, guint64 *v)
{
    guint32 alto, bajo;
    if (!Tomar_U32(l, &alto) || !Tomar_U32(l, &bajo))
        return false;
    *v = (guint64)alto << 32 | bajo;
    return true;
}

// Whether any entry's path is taken twice, or names as a folder what another entry is as a file.
static int Rutas_Distintas(const Manifiesto *m, char *motivo, gsize tam)
{
    // The set borrows the manifest's own strings and has no free function, so it must go before
    // the manifest does.
    GHashTable *rutas = g_hash_table_new(g_str_hash, g_str_equal);
    int bien = 1;
    for (int i = 0; bien && i < m->num_entradas; i++)
        if (!g_hash_table_add(rutas, m->entradas[i].ruta))
            bien = Fallar_Con(motivo, tam, "la ruta de la entrada %d está repetida", i);
    // A second pass, once every path is in the set, because the file may come after the entry that
    // uses it as a folder.
    for (int i = 0; bien && i < m->num_entradas; i++) {
        const char *ruta = m->entradas[i].ruta;
        // Tries each leading folder: for "a/b/c" it looks up "a" and then "a/b". If either is an
        // entry, that name would have to be both file and folder.
        for (const char *barra = strchr(ruta, '/'); bien && barra; barra = strchr(barra + 1, '/')) {
            char *carpeta = g_strndup(ruta, barra - ruta);
            if (g_hash_table_contains(rutas, carpeta))
                bien = Fallar_Con(motivo, tam, "la entrada %d está dentro de otra que es un archivo", i);
            g_free(carpeta);
        }
    }
    g_hash_table_destroy(rutas);
    return bien;
}

// Checks the bytes against the builder's rules and returns a manifest to free with
// Liberar_Manifiesto, or NULL with the reason in `motivo`. Counts and limits are tested before
// they size an allocation, and figures that follow from others (total, block size, number of
// blocks) are computed again and must match.
Manifiesto *Decodificar_Manifiesto(const guint8 *bytes, gsize largo, char *motivo, gsize tam)
{
    Lector l = {bytes, bytes + largo};
    const guint8 *x;
    guint32 tam_bloque, num_entradas, num_bloques, largo_texto;
    guint64 total;
    if (!Tomar(&l, sizeof MAGIA, &x) || memcmp(x, MAGIA, sizeof MAGIA) != 0) {
        Fallar_Con(motivo, tam, "no es un manifiesto");
        return NULL;
    }
    if (!Tomar(&l, 1, &x) || x[0] != VERSION_MANIFIESTO) {
        Fallar_Con(motivo, tam, "versión de manifiesto desconocida");
        return NULL;
    }
    if (!Tomar_U32(&l, &tam_bloque) || !Tomar_U64(&l, &total) || !Tomar_U32(&l, &num_entradas) ||
        !Tomar_U32(&l, &num_bloques)) {
        Fallar_Con(motivo, tam, "manifiesto cortado");
        return NULL;
    }
    if (num_entradas == 0 || num_entradas > (guint32)MAX_ENTRADAS_OFERTA) {
        Fallar_Con(motivo, tam, "%u archivos (se admiten de 1 a %d)", num_entradas, MAX_ENTRADAS_OFERTA);
        return NULL;
    }
    if (total > MAX_TAMANHO_OFERTA) {
        Fallar_Con(motivo, tam, "la oferta pasa de 1 TB");
        return NULL;
    }
    if (num_bloques > MAX_BLOQUES_OFERTA) {
        Fallar_Con(motivo, tam, "%u bloques (se admiten %u)", num_bloques, MAX_BLOQUES_OFERTA);
        return NULL;
    }
    // Nothing is allocated for more than the bytes could hold: each entry takes at least 43 bytes.
    if ((gsize)(l.fin - l.p) < (gsize)num_entradas * (2 + 1 + 8 + LONG_HASH_ARCHIVO) + (gsize)num_bloques * LONG_HASH_ARCHIVO) {
        Fallar_Con(motivo, tam, "manifiesto cortado");
        return NULL;
    }

    // Zeroed, so that Liberar_Manifiesto can release it at whatever point the reading stops.
    // num_entradas stays 0 until there are paths to free.
    Manifiesto *m = g_new0(Manifiesto, 1);
    m->tam_bloque = tam_bloque;
    m->total = total;
    m->num_bloques = num_bloques;
    m->entradas = g_new0(Entrada_Manifiesto, num_entradas);
    bool bien = Tomar_U16(&l, &largo_texto) && Tomar(&l, largo_texto, &x);
    if (!bien)
        Fallar_Con(motivo, tam, "manifiesto cortado");
    else if ((bien = Nombre_Valido((const char *)x, largo_texto, motivo, tam)))
        memcpy(m->nombre, x, largo_texto);

    guint64 suma = 0;
    for (guint32 i = 0; bien && i < num_entradas; i++) {
        Entrada_Manifiesto *e = &m->entradas[i];
        if (!Tomar_U16(&l, &largo_texto) || !Tomar(&l, largo_texto, &x)) {
            bien = Fallar_Con(motivo, tam, "manifiesto cortado");
            break;
        }
        if (!Ruta_Valida((const char *)x, largo_texto, motivo, tam)) {
            bien = false;
            break;
        }
        // Nothing is lost at an inner NUL: g_utf8_validate, given a length, refuses text that
        // contains one.
        e->ruta = g_strndup((const char *)x, largo_texto);
        // Raised as soon as the path exists, so a failure further down frees exactly the paths
        // copied so far.
        m->num_entradas = i + 1;
        if (!Tomar_U64(&l, &e->tamanho) || !Tomar(&l, LONG_HASH_ARCHIVO, &x)) {
            bien = Fallar_Con(motivo, tam, "manifiesto cortado");
            break;
        }
        memcpy(e->hash, x, LONG_HASH_ARCHIVO);
        if (e->tamanho > MAX_TAMANHO_OFERTA)
            bien = Fallar_Con(motivo, tam, "un archivo pasa de 1 TB");
        suma += e->tamanho;  // at most 10,000 sizes of at most 1 TB each: no overflow
    }
    if (bien && suma != total)
        bien = Fallar_Con(motivo, tam, "los tamaños suman %" G_GUINT64_FORMAT " y no %" G_GUINT64_FORMAT, suma, total);
    if (bien && (guint32)m->num_entradas == num_entradas) {
        guint64 *tamanhos = g_new(guint64, num_entradas);
        for (guint32 i = 0; i < num_entradas; i++)
            tamanhos[i] = m->entradas[i].tamanho;
        // The block size is not the sender's choice: it must equal what the sizes alone give.
        guint32 debido = Tam_Bloque_Oferta(tamanhos, num_entradas);
        g_free(tamanhos);
        if (tam_bloque != debido)
            bien = Fallar_Con(motivo, tam, "tamaño de bloque %u (debe ser %u)", tam_bloque, debido);
    }
    // Has to follow the block size check, since it divides by that size. It also fills in the
    // first block and count of each entry, which are not in the encoded form.
    if (bien && Repartir_Bloques(m) != num_bloques)
        bien = Fallar_Con(motivo, tam, "el número de bloques no cuadra con los tamaños");
    // Leaves `x` on the block hashes; nothing may take from the reader after this, as the copy at
    // the end uses it.
    if (bien && !Tomar(&l, (gsize)num_bloques * LONG_HASH_ARCHIVO, &x))
        bien = Fallar_Con(motivo, tam, "manifiesto cortado");
    if (bien && l.p != l.fin)
        bien = Fallar_Con(motivo, tam, "bytes de más tras el manifiesto");
    if (bien)
        bien = Rutas_Distintas(m, motivo, tam);
    if (!bien) {
        Liberar_Manifiesto(m);
        return NULL;
    }
    // Copied because `x` points into the caller's buffer. With no blocks g_memdup2 gives NULL.
    m->hashes_bloques = (guint8 *)g_memdup2(x, (gsize)num_bloques * LONG_HASH_ARCHIVO);
    return m;
}

// ---- Serving ----

static bool Mismo_Archivo(const struct stat *st, const Origen_Entrada *e)
{
    // Size, modification time to the nanosecond, device and inode together: an edit normally shows
    // in the first two, another file put at the same path in the last two.
    return (guint64)st->st_size == e->tamanho && st->st_mtim.tv_sec == e->mtime_s && st->st_mtim.tv_nsec == e->mtime_ns &&
           (guint64)st->st_dev == e->dispositivo && (guint64)st->st_ino == e->inodo && S_ISREG(st->st_mode);
}

// Reads up to `largo` bytes from `desde`, provided the file is still the one that was hashed.
// ORIGEN_CAMBIADO means that it is gone or different, ORIGEN_ERROR a bad request or a failed read.
// Asking at exactly the end succeeds with 0 bytes.
Resultado_Origen Leer_Origen(const Origen_Manifiesto *origen, int entrada, guint64 desde, guint8 *area, gsize largo,
                             gsize *leidos)
{
    *leidos = 0;
    if (entrada < 0 || entrada >= origen->num_entradas)
        return ORIGEN_ERROR;
    const Origen_Entrada *e = &origen->entradas[entrada];
    if (desde > e->tamanho)
        return ORIGEN_ERROR;
    // O_NOFOLLOW refuses a link put in the file's place, and O_NONBLOCK keeps the open from
    // hanging if a named pipe is there now.
    int fd = open(e->ruta_local, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // These three say that the path no longer leads to the file; ELOOP is what O_NOFOLLOW gives
    // for a link. Other failures, such as lack of permission, do not prove a change.
    if (fd < 0)
        return errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? ORIGEN_CAMBIADO : ORIGEN_ERROR;
    struct stat st;
    Resultado_Origen r = ORIGEN_LEIDO;
    if (fstat(fd, &st) != 0)
        r = ORIGEN_ERROR;
    else if (!Mismo_Archivo(&st, e))
        r = ORIGEN_CAMBIADO;
    // Clipped at the end of the file: size 100, `desde` 90 and `largo` 64 give 10. The subtraction
    // cannot wrap because `desde` was checked above.
    gsize querido = (gsize)MIN((guint64)largo, e->tamanho - desde);
    // pread may return less than asked, so it goes on until the whole piece is in.
    while (r == ORIGEN_LEIDO && *leidos < querido) {
        ssize_t n = pread(fd, area + *leidos, querido - *leidos, (off_t)(desde + *leidos));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            r = ORIGEN_ERROR;
        else if (n == 0)
            r = ORIGEN_CAMBIADO;  // shorter than when it was hashed
        else
            *leidos += n;
    }
    // Written to while it was read: what was read may be half old, half new.
    if (r == ORIGEN_LEIDO && (fstat(fd, &st) != 0 || !Mismo_Archivo(&st, e)))
        r = ORIGEN_CAMBIADO;
    close(fd);
    // `area` may hold part of the data by now; a count of 0 tells the caller not to use it.
    if (r != ORIGEN_LEIDO)
        *leidos = 0;
    return r;
}

// ---- Building, off the main loop ----
//
// The handle is shared by the main loop and the thread, and freed when its last reference goes: one
// for the thread's end (handed to the idle that reports it) and one for each progress report
// pending. `cancelada` and `terminada` are only touched on the main loop; the thread reads
// `parar`.

struct Preparacion_Manifiesto {
    // Changed atomically: the thread adds references and the main loop drops them.
    gint referencias;
    // Set by Cancelar_Preparacion and read atomically by the thread at each folder and each read.
    gint parar;
    bool cancelada, terminada;
    Progreso_Manifiesto progreso;
    Fin_Manifiesto fin;
    gpointer datos;
    char **rutas;
    int num_rutas;
    GMutex cerrojo;  // guards the figures below
    guint64 hechos, total;
    // True from the moment a report is queued until it runs, so at most one waits in the main
    // loop.
    bool aviso_pendiente;
    gint64 ultimo_aviso;
    // The result, handed to the main loop at the end.
    Manifiesto *manifiesto;
    Origen_Manifiesto *origen;
    // Written by the thread without the lock; the main loop reads it once Avisar_Fin runs, when
    // the thread has no more to write.
    char motivo[TAM_MOTIVO_MANIFIESTO];
};

constexpr gint64 INTERVALO_PROGRESO_US = 100 * 1000;

// The last reference also frees a result nobody took, as after a cancellation. Avisar_Fin clears
// the two pointers when it hands them over, so they are not freed twice.
static void Soltar(Preparacion_Manifiesto *p)
{
    if (!g_atomic_int_dec_and_test(&p->referencias))
        return;
    g_strfreev(p->rutas);
    g_mutex_clear(&p->cerrojo);
    Liberar_Manifiesto(p->manifiesto);
    Liberar_Origen(p->origen);
    g_free(p);
}

// Copies the figures under the lock and calls back outside it, so a slow callback does not hold up
// the hashing.
static gboolean Avisar_Progreso(gpointer datos)
{
    Preparacion_Manifiesto *p = (Preparacion_Manifiesto *)datos;
    g_mutex_lock(&p->cerrojo);
    guint64 hechos = p->hechos, total = p->total;
    p->aviso_pendiente = false;
    // Counted from when the report runs, not from when it was queued: a busy main loop gets fewer
    // reports instead of a backlog.
    p->ultimo_aviso = g_get_monotonic_time();
    g_mutex_unlock(&p->cerrojo);
    if (!p->cancelada && !p->terminada && p->progreso)
        p->progreso(hechos, total, p->datos);
    Soltar(p);
    return G_SOURCE_REMOVE;
}

// Calls `fin` once unless cancelled, with manifest and origin, which then belong to the callback,
// or with NULLs and the reason. The handle may be freed right after, so its holder must not use it
// once `fin` has been called.
static gboolean Avisar_Fin(gpointer datos)
{
    Preparacion_Manifiesto *p = (Preparacion_Manifiesto *)datos;
    // Set first, so a progress report that runs later stays silent.
    p->terminada = true;
    if (!p->cancelada) {
        Manifiesto *m = p->manifiesto;
        Origen_Manifiesto *o = p->origen;
        p->manifiesto = NULL;
        p->origen = NULL;
        Cerrar_Motivo(p->motivo);
        p->fin(m, o, m ? NULL : p->motivo, p->datos);
    }
    Soltar(p);
    return G_SOURCE_REMOVE;
}

// From the thread: `n` more bytes hashed; a report is queued unless one is pending or the last
// reached the main loop less than INTERVALO_PROGRESO_US ago, so two never come closer than that.
static void Sumar_Progreso(Preparacion_Manifiesto *p, guint64 n)
{
    gint64 ahora = g_get_monotonic_time();
    g_mutex_lock(&p->cerrojo);
    p->hechos += n;
    // With the last report at 0 ms, bytes hashed at 40 and 90 ms are only added up; those at 110
    // ms queue a report carrying the whole sum.
    bool avisar = !p->aviso_pendiente && ahora - p->ultimo_aviso >= INTERVALO_PROGRESO_US;
    if (avisar) {
        p->aviso_pendiente = true;
        // Taken before queuing, since the main loop may run the report and drop its reference at
        // once.
        g_atomic_int_inc(&p->referencias);
    }
    g_mutex_unlock(&p->cerrojo);
    if (avisar)
        g_idle_add(Avisar_Progreso, p);
}

// What the walk found, in manifest order.
struct Hallado {
    char *local;     // absolute path
    char *relativa;  // path in the manifest
    guint64 tamanho;
};

// What the recursion carries along: the preparation for stopping and reasons, the files so far and
// the sum of their sizes.
struct Recorrido {
    Preparacion_Manifiesto *p;
    GArray *hallados;  // of Hallado
    guint64 total;
};

static void Liberar_Hallados(GArray *hallados)
{
    for (guint i = 0; i < hallados->len; i++) {
        g_free(g_array_index(hallados, Hallado, i).local);
        g_free(g_array_index(hallados, Hallado, i).relativa);
    }
    g_array_free(hallados, TRUE);
}

// Leaves the reason and returns false, so callers can assign or return it directly. The error
// comes as an argument because later calls may overwrite errno.
static bool Fallo_Lectura(Preparacion_Manifiesto *p, const char *ruta, int error)
{
    char visto[4 * 256];
    g_snprintf(p->motivo, sizeof p->motivo, "No se pudo leer «%s»: %s", Registro_Texto(ruta, visto, sizeof visto),
               g_strerror(error));
    return false;
}

// Adds a file after checking the count, the path and the sizes. It keeps its own copies of both
// strings, so the caller frees its own.
static bool Anhadir_Archivo(Recorrido *r, const char *local, const char *relativa, guint64 tamanho)
{
    Preparacion_Manifiesto *p = r->p;
    char visto[4 * 256], motivo[TAM_MOTIVO_MANIFIESTO];
    if (r->hallados->len >= (guint)MAX_ENTRADAS_OFERTA) {
        g_snprintf(p->motivo, sizeof p->motivo, "Se pueden ofrecer %d archivos como mucho", MAX_ENTRADAS_OFERTA);
        return false;
    }
    if (!Ruta_Valida(relativa, strlen(relativa), motivo, sizeof motivo)) {
        g_snprintf(p->motivo, sizeof p->motivo, "«%s» no se puede enviar: %s",
                   Registro_Texto(relativa, visto, sizeof visto), motivo);
        return false;
    }
    // Cannot wrap: the sum so far is within the limit and a file size fits in 63 bits.
    r->total += tamanho;
    if (tamanho > MAX_TAMANHO_OFERTA || r->total > MAX_TAMANHO_OFERTA) {
        g_snprintf(p->motivo, sizeof p->motivo, "Se puede ofrecer 1 TB como mucho");
        return false;
    }
    Hallado h = {g_strdup(local), g_strdup(relativa), tamanho};
    g_array_append_val(r->hallados, h);
    return true;
}

// The array holds pointers to strings, hence the extra step. strcmp orders by bytes, not by
// locale, so the same folder gives the same manifest order under any language setting.
static gint Comparar_Nombres(gconstpointer a, gconstpointer b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

// Walks the folder `local` (reached as `relativa` in the manifest): regular files are taken, folders
// walked in name order, links and everything else left out. Nothing is followed: a folder that
// turned into a link since it was listed fails to open.
static bool Recorrer(Recorrido *r, const char *local, const char *relativa)
{
    // A stop returns false without a reason, which is enough because a cancelled preparation
    // reports nothing.
    if (g_atomic_int_get(&r->p->parar))
        return false;
    int fd = open(local, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (dir == NULL) {
        // Saved before close, which may change errno.
        int error = errno;
        if (fd >= 0)
            close(fd);
        return Fallo_Lectura(r->p, local, error);
    }
    GPtrArray *nombres = g_ptr_array_new_with_free_func(g_free);
    // readdir returns NULL both at the end and on failure; only errno tells them apart, so it is
    // cleared before each call, here and in the loop's last clause.
    errno = 0;
    for (struct dirent *d; (d = readdir(dir)) != NULL; errno = 0)
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
            g_ptr_array_add(nombres, g_strdup(d->d_name));
    bool bien = errno == 0 || Fallo_Lectura(r->p, local, errno);
    g_ptr_array_sort(nombres, Comparar_Nombres);
    for (guint i = 0; bien && i < nombres->len; i++) {
        const char *nombre = (const char *)g_ptr_array_index(nombres, i);
        struct stat st;
        char *hijo_local = g_build_filename(local, nombre, NULL);
        char *hijo_relativa = g_strconcat(relativa, "/", nombre, NULL);
        // Looks the name up in the folder already open and does not follow links. A link, socket
        // or device fits neither branch below and is passed over without failing the walk.
        if (fstatat(dirfd(dir), nombre, &st, AT_SYMLINK_NOFOLLOW) != 0)
            bien = Fallo_Lectura(r->p, hijo_local, errno);
        else if (S_ISDIR(st.st_mode))
            bien = Recorrer(r, hijo_local, hijo_relativa);
        else if (S_ISREG(st.st_mode))
            bien = Anhadir_Archivo(r, hijo_local, hijo_relativa, (guint64)st.st_size);
        g_free(hijo_local);
        g_free(hijo_relativa);
    }
    g_ptr_array_free(nombres, TRUE);
    // Closes `fd` too, which belongs to `dir` since fdopendir.
    closedir(dir);
    return bien;
}

// The paths the user picked, made absolute (links among them are the user's choice and resolved),
// into the list of files and the offer's name.
static bool Reunir(Recorrido *r, char *nombre, gsize tam)
{
    // Two shapes are accepted: one folder, walked with its own name in front (picking /x/fotos
    // gives "fotos/a/1.jpg"), or one or more files, listed by bare name. A folder among several
    // paths is refused.
    Preparacion_Manifiesto *p = r->p;
    char visto[4 * 256];
    if (p->num_rutas == 0) {
        g_snprintf(p->motivo, sizeof p->motivo, "No hay nada que ofrecer");
        return false;
    }
    // Keeps its own copies of the names, because `base` is freed on each turn.
    GHashTable *nombres = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    bool bien = true;
    for (int i = 0; bien && i < p->num_rutas; i++) {
        char *real = realpath(p->rutas[i], NULL);
        struct stat st;
        if (real == NULL || stat(real, &st) != 0) {
            bien = Fallo_Lectura(p, p->rutas[i], errno);
            free(real);
            break;
        }
        // Taken from the resolved path, so a picked link is offered under its target's name.
        char *base = g_path_get_basename(real);
        // The offer is named after the first path, whether folder or file.
        if (i == 0)
            g_strlcpy(nombre, base, tam);
        if (S_ISDIR(st.st_mode) && p->num_rutas == 1) {
            char motivo[TAM_MOTIVO_MANIFIESTO];
            // Checked before the walk so that the reason names the folder and not the first file
            // in it. Picking the root fails here as well, its base name being "/".
            if (!Nombre_Valido(base, strlen(base), motivo, sizeof motivo)) {
                g_snprintf(p->motivo, sizeof p->motivo, "«%s» no se puede enviar: %s",
                           Registro_Texto(real, visto, sizeof visto), motivo);
                bien = false;
            } else
                bien = Recorrer(r, real, base);
        } else if (S_ISDIR(st.st_mode)) {
            g_snprintf(p->motivo, sizeof p->motivo, "Se ofrece una carpeta sola o varios archivos, no ambos: «%s» es una carpeta",
                       Registro_Texto(base, visto, sizeof visto));
            bien = false;
        } else if (!S_ISREG(st.st_mode)) {
            g_snprintf(p->motivo, sizeof p->motivo, "«%s» no es un archivo normal", Registro_Texto(base, visto, sizeof visto));
            // Files from different folders end up side by side in the manifest, so /a/x.txt and
            // /b/x.txt would both be "x.txt".
            bien = false;
        } else if (!g_hash_table_add(nombres, g_strdup(base))) {
            g_snprintf(p->motivo, sizeof p->motivo,
                       "Dos archivos se llaman «%s»: ofrécelos por separado o dentro de una carpeta",
                       Registro_Texto(base, visto, sizeof visto));
            bien = false;
        } else
            bien = Anhadir_Archivo(r, real, base, (guint64)st.st_size);
        g_free(base);
        // realpath allocates with malloc, so this is free and not g_free.
        free(real);
    }
    g_hash_table_destroy(nombres);
    // A folder holding nothing but links or empty folders gets this far without an error.
    if (bien && r->hallados->len == 0) {
        g_snprintf(p->motivo, sizeof p->motivo, "La carpeta no tiene archivos que ofrecer");
        bien = false;
    }
    return bien;
}

// Reads one file once: the SHA-256 of each block and of the whole. A file with one block has one
// hash for both, computed once. Fills its origin from what the file was when opened, and fails when
// it is not then what the walk saw or changes while it is read.
static bool Hashear_Archivo(Preparacion_Manifiesto *p, const Hallado *h, guint32 tam_bloque, Entrada_Manifiesto *e,
                            guint8 *hashes, Origen_Entrada *o, guint8 *area)
{
    char visto[4 * 256];
    int fd = open(h->local, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat antes, despues;
    if (fd < 0 || fstat(fd, &antes) != 0) {
        int error = errno;
        if (fd >= 0)
            close(fd);
        return Fallo_Lectura(p, h->local, error);
    }
    // Path, size, time, device and inode come from the descriptor being hashed; Leer_Origen
    // compares them before it serves a byte.
    o->ruta_local = g_strdup(h->local);
    o->tamanho = (guint64)antes.st_size;
    o->mtime_s = antes.st_mtim.tv_sec;
    o->mtime_ns = antes.st_mtim.tv_nsec;
    o->dispositivo = (guint64)antes.st_dev;
    o->inodo = (guint64)antes.st_ino;
    bool bien = S_ISREG(antes.st_mode) && o->tamanho == h->tamanho;
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    gnutls_hash_hd_t todo = NULL, bloque = NULL;
    // One block or none needs no second hash state.
    bool varios = e->num_bloques > 1;
    if (bien && (gnutls_hash_init(&todo, GNUTLS_DIG_SHA256) < 0 || (varios && gnutls_hash_init(&bloque, GNUTLS_DIG_SHA256) < 0))) {
        g_snprintf(p->motivo, sizeof p->motivo, "No se pudo calcular el SHA-256");
        close(fd);
        if (todo)
            gnutls_hash_deinit(todo, NULL);
        return false;
    }
    guint64 leido = 0, en_bloque = 0;
    guint32 n_bloque = 0;
    while (bien && leido < h->tamanho) {
        if (g_atomic_int_get(&p->parar)) {
            bien = false;
            break;
        }
        gsize querido = (gsize)MIN((guint64)BLOQUE_MINIMO, h->tamanho - leido);
        ssize_t n = pread(fd, area, querido, (off_t)leido);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {  // an error, or shorter than it was: the latter is told as a change below
            bien = n < 0 ? Fallo_Lectura(p, h->local, errno) : false;
            break;
        }
        gnutls_hash(todo, area, n);
        if (varios)
            gnutls_hash(bloque, area, n);
        leido += n;
        en_bloque += n;
        if (varios && (en_bloque == tam_bloque || leido == h->tamanho)) {
            // gnutls_hash_output gives the digest and resets the state, so one handle serves block
            // after block. The end of the file closes a last, shorter block.
            gnutls_hash_output(bloque, hashes + (gsize)n_bloque++ * LONG_HASH_ARCHIVO);
            en_bloque = 0;
        }
        Sumar_Progreso(p, n);
    }
    gnutls_hash_deinit(todo, e->hash);
    if (bloque)
        gnutls_hash_deinit(bloque, NULL);
    // An empty file has no block and writes nothing here; its entry still carries the SHA-256 of
    // zero bytes.
    if (bien && e->num_bloques == 1)
        memcpy(hashes, e->hash, LONG_HASH_ARCHIVO);
    // Looks again after the last read: a write in between could have left hashes that mix old and
    // new content.
    if (bien && (fstat(fd, &despues) != 0 || despues.st_size != antes.st_size ||
                 despues.st_mtim.tv_sec != antes.st_mtim.tv_sec || despues.st_mtim.tv_nsec != antes.st_mtim.tv_nsec))
        bien = false;
    // An earlier reason, such as a read error, is kept. A cancelled run gets this text too, but
    // Avisar_Fin does not report it.
    if (!bien && p->motivo[0] == '\0')
        g_snprintf(p->motivo, sizeof p->motivo, "«%s» cambió mientras se preparaba la oferta",
                   Registro_Texto(h->local, visto, sizeof visto));
    close(fd);
    return bien;
}

// The thread's body. The listing has to finish before any hashing, because the block size depends
// on all the sizes and the place of each hash on the block size.
static gpointer Preparar_Aparte(gpointer datos)
{
    Preparacion_Manifiesto *p = (Preparacion_Manifiesto *)datos;
    Recorrido r = {p, g_array_new(FALSE, TRUE, sizeof(Hallado)), 0};
    Manifiesto *m = g_new0(Manifiesto, 1);
    Origen_Manifiesto *o = g_new0(Origen_Manifiesto, 1);
    bool bien = Reunir(&r, m->nombre, sizeof m->nombre);
    if (bien) {
        int n = (int)r.hallados->len;
        guint64 *tamanhos = g_new(guint64, n);
        for (int i = 0; i < n; i++)
            tamanhos[i] = g_array_index(r.hallados, Hallado, i).tamanho;
        m->tam_bloque = Tam_Bloque_Oferta(tamanhos, n);
        g_free(tamanhos);
        m->total = r.total;
        m->entradas = g_new0(Entrada_Manifiesto, n);
        o->entradas = g_new0(Origen_Entrada, n);
        // Set once both arrays exist, so the failure path below can free them by count.
        m->num_entradas = o->num_entradas = n;
        for (int i = 0; i < n; i++) {
            const Hallado *h = &g_array_index(r.hallados, Hallado, i);
            m->entradas[i].ruta = g_strdup(h->relativa);
            m->entradas[i].tamanho = h->tamanho;
        }
        m->num_bloques = (guint32)Repartir_Bloques(m);
        // The extra byte keeps the pointer from being NULL when all the files are empty, as
        // g_malloc(0) would return.
        m->hashes_bloques = (guint8 *)g_malloc((gsize)m->num_bloques * LONG_HASH_ARCHIVO + 1);
        // Under the lock because a progress report on the main loop reads it.
        g_mutex_lock(&p->cerrojo);
        p->total = r.total;
        g_mutex_unlock(&p->cerrojo);
        guint8 *area = (guint8 *)g_malloc(BLOQUE_MINIMO);
        // Each file writes into its own stretch of the shared hash array, and the first failure
        // ends the loop.
        for (int i = 0; bien && i < n; i++)
            bien = Hashear_Archivo(p, &g_array_index(r.hallados, Hallado, i), m->tam_bloque, &m->entradas[i],
                                   (guint8 *)Hash_Bloque(m, i, 0), &o->entradas[i], area);
        g_free(area);
    }
    Liberar_Hallados(r.hallados);
    if (bien) {
        // Stored before the idle is queued, so the main loop finds the result complete.
        p->manifiesto = m;
        p->origen = o;
    } else {
        Liberar_Manifiesto(m);
        Liberar_Origen(o);
    }
    g_idle_add(Avisar_Fin, p);  // hands the thread's reference over
    return NULL;
}

// Copies the paths, so the caller may free them at once; `datos` is only passed along and must
// last until the end or a cancellation. The handle returned holds no reference of its own: it is
// good until `fin` runs or Cancelar_Preparacion is called.
Preparacion_Manifiesto *Preparar_Manifiesto(const char *const *rutas, int n, Progreso_Manifiesto progreso,
                                            Fin_Manifiesto fin, gpointer datos)
{
    Preparacion_Manifiesto *p = g_new0(Preparacion_Manifiesto, 1);
    p->referencias = 1;
    p->progreso = progreso;
    p->fin = fin;
    p->datos = datos;
    // One more than needed, left NULL, which is the end mark g_strfreev looks for.
    p->rutas = g_new0(char *, n + 1);
    for (int i = 0; i < n; i++)
        p->rutas[i] = g_strdup(rutas[i]);
    p->num_rutas = n;
    p->ultimo_aviso = g_get_monotonic_time();
    g_mutex_init(&p->cerrojo);
    // Nobody joins the thread; its end is known through the idle it queues.
    g_thread_unref(g_thread_new("manifiesto", Preparar_Aparte, p));
    return p;
}

// For the main loop, and before `fin` has run. No callback comes after it, which needs no lock
// since the callbacks run on that same loop. The thread stops at its next folder or read; if it
// had already finished, the queued Avisar_Fin lets the result go. The caller must forget the
// handle.
void Cancelar_Preparacion(Preparacion_Manifiesto *p)
{
    p->cancelada = true;
    g_atomic_int_set(&p->parar, 1);
}
