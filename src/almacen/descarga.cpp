/*
 * Turns a received file's bytes into a file on disk: picks the folder, writes at offsets into a
 * .part, checks SHA-256 and gives the final name. Opening yields a Destino that holds two
 * descriptors, the folder's and the .part's; writing, hashing, renaming and deleting all go
 * through them, so the path is not walked again. Blocks may be written and verified in between in
 * whatever order, as each call carries its own position. The life of a Destino ends with exactly
 * one call to finish, discard or close, which frees it, so no thread may still be writing or
 * verifying by then.
 */
#include "descarga.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>

#include "descarga_pruebas.hpp"
#include "registro.hpp"
#include "util.hpp"

static const char SUFIJO_PARTE[] = ".part";
// Names tried run from 0 (the plain name) to 9999, that is 10000 in all, before Dar_Nombre gives
// up with EEXIST.
constexpr int MAX_NUMERO_COPIA = 9999;

char *Carpeta_Descargas(const char *ajuste)
{
    if (ajuste != NULL && ajuste[0] != '\0')
        return g_strdup(ajuste);
    // The desktop's entry set to the home folder itself means it is turned off (xdg-user-dirs).
    const char *escritorio = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    // Both paths are brought to one form before comparing, so "/home/u/" and "/home/u" count as
    // the same folder. Links are not resolved by this.
    char *casa = g_canonicalize_filename(g_get_home_dir(), "/");
    char *descargas = escritorio && escritorio[0] ? g_canonicalize_filename(escritorio, "/") : NULL;
    bool apagada = descargas == NULL || strcmp(descargas, casa) == 0;
    g_free(casa);
    if (!apagada)
        return descargas;
    g_free(descargas);
    return g_build_filename(g_get_home_dir(), "Descargas", NULL);
}

// Bytes of the longest start of `texto` (valid UTF-8) that ends at a character and fits `max`.
static gsize Corte_Utf8(const char *texto, gsize max)
{
    gsize largo = strlen(texto);
    if (largo <= max)
        return largo;
    // The search starts one byte past `max`, so a character that begins exactly at `max` is found
    // and the cut falls before it. With "añb" (4 bytes) and `max` 3 the result is 3, "añ"; with
    // `max` 2 it steps back over the second byte of "ñ" and gives 1, "a".
    const char *corte = g_utf8_find_prev_char(texto, texto + max + 1);
    return corte ? (gsize)(corte - texto) : 0;
}

void Carpeta_Remitente(const char *nick, char *area, gsize tam)
{
    char *valido = g_utf8_make_valid(nick ? nick : "", -1);
    GString *s = g_string_new(NULL);
    for (const char *p = valido; *p; p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        GUnicodeType tipo = g_unichar_type(c);
        if (c == '/' || tipo == G_UNICODE_CONTROL || tipo == G_UNICODE_FORMAT || tipo == G_UNICODE_LINE_SEPARATOR ||
            tipo == G_UNICODE_PARAGRAPH_SEPARATOR)
            g_string_append_c(s, '_');
        else
            g_string_append_unichar(s, c);
    }
    // One byte replaced by one byte, so the text stays valid UTF-8 and its length does not change.
    if (s->str[0] == '.')
        s->str[0] = '_';
    if (s->len == 0)
        g_string_assign(s, "desconocido");
    // The cut comes last because the text may have grown: a byte that was not UTF-8 takes three
    // once it is U+FFFD.
    g_string_truncate(s, Corte_Utf8(s->str, MIN((gsize)MAX_LONG_COMPONENTE, tam - 1)));
    g_strlcpy(area, s->str, tam);
    g_string_free(s, TRUE);
    g_free(valido);
}

// The number goes before the last extension only: "datos.tar.gz" with 2 gives "datos.tar (2).gz".
// When room is short it is the root that is cut; the number and the extension stay whole.
void Nombre_Numerado(const char *nombre, int n, char *area, gsize tam)
{
    gsize limite = MIN((gsize)MAX_LONG_COMPONENTE, tam - 1);
    if (n <= 0) {
        g_strlcpy(area, nombre, Corte_Utf8(nombre, limite) + 1);
        return;
    }
    char sufijo[16];
    g_snprintf(sufijo, sizeof sufijo, " (%d)", n);
    // From here `limite` is what is left for root and extension together. An extension that would
    // fill it is dropped as such below, which leaves at least one byte for the root and keeps the
    // subtraction further down from wrapping.
    limite -= strlen(sufijo);
    const char *punto = strrchr(nombre, '.');
    if (punto == nombre || (punto && strlen(punto) >= limite))
        punto = NULL;  // ".bashrc": no extension; one too long to keep is part of the name
    const char *extension = punto ? punto : "";
    gsize largo_raiz = punto ? (gsize)(punto - nombre) : strlen(nombre);
    char *raiz = g_strndup(nombre, largo_raiz);
    gsize corte = Corte_Utf8(raiz, limite - strlen(extension));
    g_snprintf(area, tam, "%.*s%s%s", (int)corte, raiz, sufijo, extension);
    g_free(raiz);
}

// ---- Writing a file ----

struct Destino {
    int carpeta;  // the folder it goes in, opened without following links
    int fd;       // the .part
    guint64 tamanho;
    char parte[MAX_LONG_COMPONENTE + 1];
    char nombre[MAX_LONG_COMPONENTE + 1];
    char visto[4 * 256];  // the relative path as a reason shows it
};

static gint64 espacio_fijado = -1;

void Destino_Fijar_Espacio_Libre(gint64 bytes)
{
    espacio_fijado = bytes;
}


// The folders created for one file, to take back when it cannot start: names relative to the base
// folder, in the order they were made.
static void Deshacer_Carpetas(int base, GPtrArray *creadas)
{
    // Innermost first, since a folder can only be removed when empty: "x/a/b", then "x/a", then
    // "x". One that has received something else meanwhile is not empty and stays.
    for (guint i = creadas->len; i > 0; i--)
        unlinkat(base, (const char *)g_ptr_array_index(creadas, i - 1), AT_REMOVEDIR);
}

// Opens (making it when missing) each folder of `componentes` in turn under `base`; a link or a
// file in the way is refused, never followed. The last folder's descriptor, or -1 with the reason.
static int Abrir_Carpetas(int base, char **componentes, int n, GPtrArray *creadas, char *motivo, gsize tam)
{
    // A copy, because the loop closes the descriptor it leaves behind at each step and `base`
    // belongs to the caller.
    int fd = dup(base);
    GString *relativa = g_string_new(NULL);
    char visto[4 * 256];
    for (int i = 0; fd >= 0 && i < n; i++) {
        if (relativa->len)
            g_string_append_c(relativa, '/');
        g_string_append(relativa, componentes[i]);
        // Creating without asking first leaves no gap between the question and the act. Only
        // folders made here are noted, so those that were there before are never taken back.
        if (mkdirat(fd, componentes[i], 0755) == 0)
            g_ptr_array_add(creadas, g_strdup(relativa->str));
        else if (errno != EEXIST) {
            Fallar_Con(motivo, tam, "No se pudo crear la carpeta «%s»: %s", Registro_Texto(relativa->str, visto, sizeof visto),
                       g_strerror(errno));
            close(fd);
            fd = -1;
            break;
        }
        // Opened relative to the parent's descriptor, not by full path: replacing a folder already
        // passed with a link does not divert the walk.
        int hija = openat(fd, componentes[i], O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (hija < 0) {
            // Kept before fstatat, which may overwrite errno. That call tells a link apart, so the
            // reason can say so.
            int error = errno;
            struct stat st;
            bool enlace = fstatat(fd, componentes[i], &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            Fallar_Con(motivo, tam, "«%s» en la carpeta de descargas no es una carpeta: %s",
                       Registro_Texto(relativa->str, visto, sizeof visto), enlace ? "es un enlace" : g_strerror(error));
        }
        close(fd);
        // A failed open leaves -1 here, which ends the loop and becomes the result.
        fd = hija;
    }
    g_string_free(relativa, TRUE);
    return fd;
}

// Counts the blocks an ordinary user may take, leaving out those reserved for the administrator:
// 1000 blocks of 4096 bytes are 4096000.
static guint64 Espacio_Libre(int carpeta)
{
    if (espacio_fijado >= 0)
        return (guint64)espacio_fijado;
    struct statvfs sv;
    if (fstatvfs(carpeta, &sv) != 0)
        return G_MAXUINT64;  // unknown: writing will tell
    return (guint64)sv.f_bavail * sv.f_frsize;
}

// Despite its name the unit follows the size: kB, MB, GB and so on, in powers of 1000.
static char *Texto_Mb(guint64 bytes)
{
    return g_format_size_full(bytes, G_FORMAT_SIZE_DEFAULT);
}

// Once the folders are open, each step runs only while `d` is set. A step that fails writes the
// reason, releases `d` and sets it to NULL, so the later ones are skipped and the new folders are
// taken back in one place at the end.
static Destino *Abrir(const char *base, const char *remitente, const char *ruta, guint64 tamanho, bool reanudar,
                      char *motivo, gsize tam)
{
    char visto[4 * 256];
    if (base == NULL || base[0] == '\0') {
        Fallar_Con(motivo, tam, "No hay carpeta de descargas");
        return NULL;
    }
    if (!Ruta_Valida(ruta, strlen(ruta), motivo, tam))
        return NULL;
    Registro_Texto(ruta, visto, sizeof visto);
    if (tamanho > MAX_TAMANHO_OFERTA) {
        Fallar_Con(motivo, tam, "«%s» pasa de 1 TB", visto);
        return NULL;
    }
    if (g_mkdir_with_parents(base, 0755) != 0) {
        Fallar_Con(motivo, tam, "No se pudo crear la carpeta de descargas: %s", g_strerror(errno));
        return NULL;
    }
    // No O_NOFOLLOW here: the download folder itself may be a link the user set up. Links are
    // refused only below it.
    int fd_base = open(base, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_base < 0) {
        Fallar_Con(motivo, tam, "No se pudo abrir la carpeta de descargas: %s", g_strerror(errno));
        return NULL;
    }
    // The sender's folder, then the path's folders, then the file.
    char remitente_seguro[MAX_LONG_COMPONENTE + 1];
    Carpeta_Remitente(remitente, remitente_seguro, sizeof remitente_seguro);
    char **partes = g_strsplit(ruta, "/", -1);
    int n = (int)g_strv_length(partes);
    // For "a/b/c.txt" `n` is 3 and the folders are the sender's, "a" and "b": also 3, as the
    // sender's takes the place the file name leaves. The array borrows its strings, so it is freed
    // alone and before `partes`.
    char **componentes = g_new0(char *, n + 1);
    componentes[0] = remitente_seguro;
    for (int i = 0; i < n - 1; i++)
        componentes[i + 1] = partes[i];
    GPtrArray *creadas = g_ptr_array_new_with_free_func(g_free);
    int carpeta = Abrir_Carpetas(fd_base, componentes, n, creadas, motivo, tam);
    g_free(componentes);

    Destino *d = NULL;
    if (carpeta >= 0) {
        d = g_new0(Destino, 1);
        d->carpeta = carpeta;
        // g_new0 leaves 0, which is a valid descriptor; -1 keeps Liberar_Destino from closing it
        // when no .part gets opened.
        d->fd = -1;
        d->tamanho = tamanho;
        g_strlcpy(d->nombre, partes[n - 1], sizeof d->nombre);
        // The name is shortened to leave room for the suffix; `nombre` keeps it whole for the
        // final renaming.
        gsize corte = Corte_Utf8(d->nombre, MAX_LONG_COMPONENTE - (sizeof SUFIJO_PARTE - 1));
        g_snprintf(d->parte, sizeof d->parte, "%.*s%s", (int)corte, d->nombre, SUFIJO_PARTE);
        g_strlcpy(d->visto, visto, sizeof d->visto);
    }
    g_strfreev(partes);

    // What is on disk already counts against what is still to write.
    guint64 tenido = 0;
    bool existia = false;
    struct stat st;
    if (d && reanudar) {
        d->fd = openat(carpeta, d->parte, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        // With a second hard link, writing here would change the file under its other name too. A
        // symbolic link fails at openat with an error other than ENOENT and is refused below;
        // ENOENT goes on to create a new .part.
        if (d->fd >= 0 && fstat(d->fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            existia = true;
            // Blocks, not length: the .part has its full length from the start, so only the blocks
            // tell what was written. They count 512 bytes each and round up (a 100-byte file may
            // hold 8, 4096 bytes), hence the MIN, without which `tamanho - tenido` could wrap.
            tenido = MIN((guint64)st.st_blocks * 512, tamanho);
        } else if (d->fd >= 0 || errno != ENOENT) {
            Fallar_Con(motivo, tam, "No se pudo reanudar «%s»: su .part no es un archivo propio", visto);
            Destino_Cerrar(d);
            d = NULL;
        }
    }
    if (d) {
        // Checked before creating the .part, so a refusal has no file to delete.
        guint64 libre = Espacio_Libre(carpeta), falta = tamanho - tenido;
        if (falta > libre) {
            char *a = Texto_Mb(falta), *b = Texto_Mb(libre);
            Fallar_Con(motivo, tam, "No hay sitio en el disco para «%s»: hacen falta %s y quedan %s libres", visto, a, b);
            g_free(a);
            g_free(b);
            Destino_Cerrar(d);
            d = NULL;
        }
    }
    if (d && !existia) {
        // O_EXCL makes an existing .part an error rather than overwriting it. Reading is needed as
        // well as writing, because the hashes are taken through this same descriptor.
        d->fd = openat(carpeta, d->parte, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (d->fd < 0) {
            Fallar_Con(motivo, tam, "No se pudo crear «%s%s»: %s", visto, SUFIJO_PARTE,
                       errno == EEXIST ? "ya existe" : g_strerror(errno));
            Destino_Cerrar(d);
            d = NULL;
        }
    }
    // Sets the length without reserving blocks, so a later write can still meet a full disk. An
    // older .part that is longer is cut, and a shorter one grows with zeros.
    if (d && ftruncate(d->fd, (off_t)tamanho) != 0) {
        Fallar_Con(motivo, tam, "No se pudo preparar «%s»: %s", visto, g_strerror(errno));
        // A .part from an earlier run holds bytes worth keeping; one made just now does not.
        if (existia)
            Destino_Cerrar(d);
        else
            Destino_Descartar(d);
        d = NULL;
    }
    if (d == NULL)
        Deshacer_Carpetas(fd_base, creadas);
    g_ptr_array_free(creadas, TRUE);
    close(fd_base);
    return d;
}

Destino *Destino_Abrir(const char *base, const char *remitente, const char *ruta, guint64 tamanho, char *motivo, gsize tam)
{
    return Abrir(base, remitente, ruta, tamanho, false, motivo, tam);
}

Destino *Destino_Reanudar(const char *base, const char *remitente, const char *ruta, guint64 tamanho, char *motivo,
                          gsize tam)
{
    return Abrir(base, remitente, ruta, tamanho, true, motivo, tam);
}

int Destino_Escribir(Destino *d, guint64 desde, const guint8 *datos, gsize largo)
{
    // Written as a subtraction because `desde + largo` could overflow; the first test keeps the
    // subtraction from wrapping. With a size of 100 and `desde` 90, a `largo` of 20 exceeds the 10
    // left and is refused.
    if (desde > d->tamanho || largo > d->tamanho - desde)
        return EINVAL;
    for (gsize hecho = 0; hecho < largo;) {
        // pwrite carries its position, so threads do not share a file offset. It may write less
        // than asked, and the loop goes on from there.
        ssize_t n = pwrite(d->fd, datos + hecho, largo - hecho, (off_t)(desde + hecho));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // Without this, a write that makes no progress would loop forever.
        if (n == 0)
            return EIO;
        hecho += n;
    }
    return 0;
}

// SHA-256 of `largo` bytes of the .part from `desde`: 1, or 0 when it could not be read whole.
static int Hashear_Rango(Destino *d, guint64 desde, guint64 largo, guint8 hash[LONG_HASH_ARCHIVO])
{
    gnutls_hash_hd_t h;
    if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) < 0)
        return 0;
    gsize tam_area = (gsize)MIN(largo, (guint64)BLOQUE_MINIMO);
    // At least one byte, since g_malloc(0) gives NULL. An empty range skips the loop and yields
    // the SHA-256 of no data.
    guint8 *area = (guint8 *)g_malloc(MAX(tam_area, 1));
    bool bien = true;
    for (guint64 hecho = 0; bien && hecho < largo;) {
        ssize_t n = pread(d->fd, area, (gsize)MIN((guint64)tam_area, largo - hecho), (off_t)(desde + hecho));
        if (n < 0 && errno == EINTR)
            continue;
        // 0 is the end of the file before the range is complete, which counts as a failure just
        // like a read error.
        if (n <= 0)
            bien = false;
        else {
            gnutls_hash(h, area, n);
            hecho += n;
        }
    }
    // Also run after a failed read, because it frees the handle; what it leaves in `hash` then
    // means nothing, and callers look at the result first.
    gnutls_hash_deinit(h, hash);
    g_free(area);
    return bien;
}

int Destino_Verificar_Bloque(Destino *d, guint64 desde, gsize largo, const guint8 hash[LONG_HASH_ARCHIVO])
{
    guint8 visto[LONG_HASH_ARCHIVO];
    if (desde > d->tamanho || largo > d->tamanho - desde || !Hashear_Rango(d, desde, largo, visto))
        return -1;
    return memcmp(visto, hash, LONG_HASH_ARCHIVO) == 0;
}

// Gives the .part the name `nombre` or its first free numbered form, never taking the place of
// what is there: renameat2 refuses to, and where the file system cannot say so a link is made
// (which fails on an existing name) and the .part removed. 0, or the errno that stopped it.
static int Dar_Nombre(Destino *d, char *final, gsize tam_final)
{
    char candidato[MAX_LONG_COMPONENTE + 1];
    bool sin_renameat2 = false;
    for (int n = 0; n <= MAX_NUMERO_COPIA; n++) {
        Nombre_Numerado(d->nombre, n, candidato, sizeof candidato);
        int r = sin_renameat2 ? -1 : renameat2(d->carpeta, d->parte, d->carpeta, candidato, RENAME_NOREPLACE);
        // Not supported here: the same candidate is tried again at once with a link, and the
        // remaining ones go straight to it.
        if (r != 0 && !sin_renameat2 && (errno == EINVAL || errno == ENOSYS))
            sin_renameat2 = true;
        if (sin_renameat2) {
            r = linkat(d->carpeta, d->parte, d->carpeta, candidato, 0);
            if (r == 0)
                unlinkat(d->carpeta, d->parte, 0);
        }
        if (r == 0) {
            g_strlcpy(final, candidato, tam_final);
            return 0;
        }
        // A taken name moves on to the next number; another error would repeat with every name, so
        // it stops the search.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

static void Liberar_Destino(Destino *d)
{
    if (d->fd >= 0)
        close(d->fd);
    close(d->carpeta);
    g_free(d);
}

int Destino_Terminar(Destino *d, const guint8 hash[LONG_HASH_ARCHIVO], char *final, gsize tam_final, char *motivo,
                     gsize tam)
{
    guint8 visto[LONG_HASH_ARCHIVO];
    if (!Hashear_Rango(d, 0, d->tamanho, visto)) {
        Fallar_Con(motivo, tam, "No se pudo leer «%s» para comprobarlo: se borró", d->visto);
        Destino_Descartar(d);
        return 0;
    }
    if (memcmp(visto, hash, LONG_HASH_ARCHIVO) != 0) {
        Fallar_Con(motivo, tam, "«%s» llegó dañado (su SHA-256 no es el anunciado): se borró", d->visto);
        Destino_Descartar(d);
        return 0;
    }
    // Mode and contents are settled before the renaming, so the final name does not appear until
    // the data has been flushed to disk.
    int error = fchmod(d->fd, 0644) != 0 || fsync(d->fd) != 0 ? errno : 0;
    if (error == 0)
        error = Dar_Nombre(d, final, tam_final);
    if (error != 0) {
        // The bytes are good: the .part stays for the user rather than being thrown away.
        Fallar_Con(motivo, tam, "«%s» llegó bien pero no se pudo poner en su sitio (%s): queda como «%s»", d->visto,
                   g_strerror(error), d->parte);
        // Released only after the reason is written, as that text reads `d`.
        Liberar_Destino(d);
        return 0;
    }
    Liberar_Destino(d);
    return 1;
}

void Destino_Descartar(Destino *d)
{
    // The deletion needs the folder's descriptor, so it goes before the release.
    unlinkat(d->carpeta, d->parte, 0);
    Liberar_Destino(d);
}

void Destino_Cerrar(Destino *d)
{
    Liberar_Destino(d);
}

void Destino_Nombre_Parte(const Destino *d, char *area, gsize tam) { g_strlcpy(area, d->parte, tam); }
