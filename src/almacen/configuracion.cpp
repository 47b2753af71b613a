// The settings record and its file: read once at start-up, written whole at quit.
#include "configuracion.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "clave.hpp"
#include "util.hpp"

static Configuracion configuracion;

// fgets area: it holds the longest line the writer produces (a contact with a 254-byte nick and a
// 254-byte address), so every saved contact reads back whole; a longer line is read as several
// pieces, each taken as a line of its own.
constexpr int TAM_LINEA = sizeof "CONTACTO \"\" \n" + 2 * (TAM_CAMPO_CONTACTO - 1);

static_assert(sizeof "DESCARGAS \"\"\n" - 1 + TAM_CARPETA_DESCARGAS - 1 <= TAM_LINEA - 1,
              "the download folder's line is read whole");

Configuracion *Get_Config() { return &configuracion; }

static int Carpeta_Valida(const char *ruta)
{
    return *ruta == '\0' ||
           (g_path_is_absolute(ruta) && strchr(ruta, '\n') == NULL && strlen(ruta) < TAM_CARPETA_DESCARGAS);
}

int Poner_Carpeta_Descargas(const char *ruta)
{
    if (!Carpeta_Valida(ruta))
        return 0;
    g_strlcpy(configuracion.descargas, ruta, sizeof configuracion.descargas);
    return 1;
}

char *Carpeta_Descargas_En_Uso()
{
    if (configuracion.descargas[0] != '\0')
        return g_strdup(configuracion.descargas);
    return Carpeta_Descargas_Por_Defecto();
}

char *Carpeta_Descargas_Por_Defecto()
{
    const char *del_escritorio = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (del_escritorio != NULL && *del_escritorio != '\0')
        return g_strdup(del_escritorio);
    return g_build_filename(g_get_home_dir(), "Descargas", NULL);
}

int Acotar_Timeout(long long ms) { return (int)CLAMP(ms, 0LL, (long long)TIMEOUT_MAXIMO); }

// White space as scanf sees it in the C locale, whatever locale the toolkit has set.
static int Es_Blanco(char c) { return c != '\0' && strchr(" \t\n\v\f\r", c) != NULL; }

static char *Saltar_Blancos(char *p)
{
    while (Es_Blanco(*p))
        p++;
    return p;
}

static size_t Largo_Palabra(const char *p)
{
    size_t n = 0;
    while (p[n] != '\0' && !Es_Blanco(p[n]))
        n++;
    return n;
}

// 1 when the first word of the piece is exactly `clave` (case-sensitive).
static int Es_Clave(char *linea, const char *clave)
{
    char *palabra = Saltar_Blancos(linea);
    size_t largo = Largo_Palabra(palabra);
    return largo == strlen(clave) && memcmp(palabra, clave, largo) == 0;
}

// The text between the first two double quotes, terminated in place; `resto` points past the closing
// quote. NULL when there is no closing quote, so a cut line never yields a half-read text.
static char *Texto_Entre_Comillas(char *linea, char **resto)
{
    char *abre = strchr(linea, '"');
    if (abre == NULL)
        return NULL;
    char *cierra = strchr(abre + 1, '"');
    if (cierra == NULL)
        return NULL;
    *cierra = '\0';
    *resto = cierra + 1;
    return abre + 1;
}

// "CLAVE %d": the keyword at the very start of the piece, optional white space, then a decimal
// integer with optional sign; anything after it is ignored. No number leaves `valor` as it was.
static void Leer_Entero(char *linea, const char *clave, int *valor)
{
    size_t n = strlen(clave);
    if (strncmp(linea, clave, n) != 0)
        return;
    char *numero = Saltar_Blancos(linea + n);
    const char *digitos = (*numero == '+' || *numero == '-') ? numero + 1 : numero;
    if (!g_ascii_isdigit(*digitos))
        return;
    // Saturates on overflow, and the clamp turns that into the nearest bound.
    *valor = Acotar_Timeout(g_ascii_strtoll(numero, NULL, 10));
}

static void Aplicar_Linea(char *linea)
{
    char *resto;
    if (Es_Clave(linea, "NOMBRE")) {
        char *texto = Texto_Entre_Comillas(linea, &resto);
        if (texto == NULL)
            return;
        configuracion.usar_hostname = 0;
        Copiar_Texto(configuracion.nombre, MAX_LONG_NOMBRE + 1, texto);
        printf("Nombre %s\n", configuracion.nombre);
    } else if (Es_Clave(linea, "CONTACTO")) {
        char *texto = Texto_Entre_Comillas(linea, &resto);
        if (texto == NULL)
            return;
        char *ip = Saltar_Blancos(resto);
        size_t largo = Largo_Palabra(ip);
        if (largo == 0)
            return;  // a contact without an address could never be reached
        ip[largo] = '\0';
        Anhadir_Contacto(&configuracion.agenda, texto, ip);  // a full book drops the rest silently
    } else if (Es_Clave(linea, "TIMEOUT_IN")) {
        Leer_Entero(linea, "TIMEOUT_IN", &configuracion.timeout_in);
    } else if (Es_Clave(linea, "TIMEOUT_OUT")) {
        Leer_Entero(linea, "TIMEOUT_OUT", &configuracion.timeout_out);
    } else if (Es_Clave(linea, "LLAVE")) {
        char *texto = Texto_Entre_Comillas(linea, &resto);
        if (texto == NULL || !Clave_Valida(texto)) {
            printf("Llave de configuracion ignorada\n");
            return;
        }
        Copiar_Texto(configuracion.llave, sizeof configuracion.llave, texto);
    } else if (Es_Clave(linea, "DESCUBRIR")) {
        int valor = 1;
        Leer_Entero(linea, "DESCUBRIR", &valor);
        configuracion.descubrir = valor != 0;
    } else if (Es_Clave(linea, "UNIRSE")) {
        int valor = 1;
        Leer_Entero(linea, "UNIRSE", &valor);
        configuracion.unirse = valor != 0;
    } else if (Es_Clave(linea, "HISTORIAL")) {
        int valor = 1;
        Leer_Entero(linea, "HISTORIAL", &valor);
        configuracion.historial = valor != 0;
    } else if (Es_Clave(linea, "DESCARGAS")) {
        // From the first quote to the last, so a folder whose name holds a quote reads back whole.
        char *abre = strchr(linea, '"');
        char *cierra = strrchr(linea, '"');
        if (abre == NULL || cierra == abre)
            return;
        *cierra = '\0';
        if (!Poner_Carpeta_Descargas(abre + 1))
            printf("Carpeta de descargas de configuracion ignorada\n");
    } else if (Es_Clave(linea, "ARCHIVOS")) {
        int valor = 1;
        Leer_Entero(linea, "ARCHIVOS", &valor);
        configuracion.aceptar_archivos = valor != 0;
    } else if (Es_Clave(linea, "CIFRADO")) {
        int valor = -1;  // no parse leaves a negative value
        Leer_Entero(linea, "CIFRADO", &valor);
        if (valor < 0)
            return;
        configuracion.cifrado = valor != 0;
        configuracion.cifrado_en_fichero = 1;
    }
}

void Carga_Configuracion(const char *fichero)
{
    Crear_Agenda(&configuracion.agenda);
    configuracion.usar_hostname = 1;
    configuracion.timeout_in = TIMEOUT_POR_DEFECTO;
    configuracion.timeout_out = TIMEOUT_POR_DEFECTO;
    Copiar_Texto(configuracion.llave, sizeof configuracion.llave, LLAVE_HANDSHAKE);
    configuracion.descubrir = 1;
    configuracion.unirse = 1;
    configuracion.cifrado = 0;
    configuracion.cifrado_en_fichero = 0;
    configuracion.historial = 1;
    configuracion.descargas[0] = '\0';
    configuracion.aceptar_archivos = 1;

    if (fichero == NULL)
        fichero = "";
    printf("Abriendo configuracion de \"%s\"\n", fichero);
    FILE *f = fopen(fichero, "r");
    if (f == NULL) {
        printf("Fallo abriendo configuracion\n");
        fflush(stdout);
        return;
    }
    char linea[TAM_LINEA];
    while (fgets(linea, sizeof linea, f) != NULL)
        Aplicar_Linea(linea);
    fclose(f);
    // The key may come after the switch, so the switch's default is settled once the whole file is in.
    if (!configuracion.cifrado_en_fichero)
        configuracion.cifrado = Cifrado_Por_Defecto(configuracion.llave);
    fflush(stdout);
}

int Cifrado_Por_Defecto(const char *llave) { return strcmp(llave, LLAVE_HANDSHAKE) != 0; }

// 1 when every line went out. The key line only appears for a key other than the built-in one, so a
// default user's file keeps the four kinds of line older copies know.
static int Escribir_Registro(FILE *f)
{
    if (configuracion.usar_hostname == 0 && fprintf(f, "NOMBRE \"%s\"\n", configuracion.nombre) < 0)
        return 0;
    char nombre[TAM_CAMPO_CONTACTO];
    char ip[TAM_CAMPO_CONTACTO];
    for (int i = 0; Get_Contacto(&configuracion.agenda, i, nombre, ip); i++)
        if (fprintf(f, "CONTACTO \"%s\" %s\n", nombre, ip) < 0)
            return 0;
    if (fprintf(f, "TIMEOUT_IN %d\nTIMEOUT_OUT %d\n", configuracion.timeout_in, configuracion.timeout_out) < 0)
        return 0;
    if (strcmp(configuracion.llave, LLAVE_HANDSHAKE) != 0 && fprintf(f, "LLAVE \"%s\"\n", configuracion.llave) < 0)
        return 0;
    // Only the off switch is written, so a file that never turned it off stays as it was.
    if (!configuracion.descubrir && fprintf(f, "DESCUBRIR 0\n") < 0)
        return 0;
    if (!configuracion.unirse && fprintf(f, "UNIRSE 0\n") < 0)
        return 0;
    if (!configuracion.historial && fprintf(f, "HISTORIAL 0\n") < 0)
        return 0;
    // Written only away from the key's default, like the other switches, or when the file had it.
    if ((configuracion.cifrado != Cifrado_Por_Defecto(configuracion.llave) || configuracion.cifrado_en_fichero) &&
        fprintf(f, "CIFRADO %d\n", configuracion.cifrado ? 1 : 0) < 0)
        return 0;
    // The files' settings, each only away from its default.
    if (configuracion.descargas[0] != '\0' && fprintf(f, "DESCARGAS \"%s\"\n", configuracion.descargas) < 0)
        return 0;
    if (!configuracion.aceptar_archivos && fprintf(f, "ARCHIVOS 0\n") < 0)
        return 0;
    return 1;
}

// The temporary file is created private; a file the user already has keeps its permissions.
static int Conservar_Permisos(int fd, const char *fichero)
{
    struct stat datos;
    if (stat(fichero, &datos) != 0)
        return 1;
    return fchmod(fd, datos.st_mode & 07777) == 0;
}

constexpr int MAX_ENLACES = 40;  // links followed in a row before taking them for a loop, as the kernel does

// The file a save replaces: `fichero` itself or, when it is a symbolic link (dotfiles kept in a
// repository), the end of its chain of links, which may not exist yet; so the link stays and the
// file it names gets the text. NULL for a loop of links. g_free the result.
static char *Destino_Final(const char *fichero)
{
    char *ruta = g_strdup(fichero);
    for (int i = 0; i < MAX_ENLACES; i++) {
        char *apunta = g_file_read_link(ruta, NULL);
        if (apunta == NULL)
            return ruta;  // not a link
        char *siguiente = apunta;
        if (!g_path_is_absolute(apunta)) {
            char *dir = g_path_get_dirname(ruta);
            siguiente = g_build_filename(dir, apunta, NULL);
            g_free(dir);
            g_free(apunta);
        }
        g_free(ruta);
        ruta = siguiente;
    }
    g_free(ruta);
    return NULL;
}

// After a rename the new name lives in the directory: flushed too, it survives a power cut. Some
// file systems cannot flush a directory; the file is in place all the same, so nothing is reported.
static void Sincronizar_Directorio(const char *fichero)
{
    char *dir = g_path_get_dirname(fichero);
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
    g_free(dir);
}

// Writes `largo` bytes of `texto` at the start of `fd`, then cuts the file there and flushes it.
static int Escribir_Desde_El_Principio(int fd, const char *texto, size_t largo)
{
    for (size_t hecho = 0; hecho < largo;) {
        ssize_t n = pwrite(fd, texto + hecho, largo - hecho, hecho);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        hecho += n;
    }
    return ftruncate(fd, largo) == 0 && fsync(fd) == 0;
}

// For a file that can be written where no new file can be made beside it (a link to a file in a
// directory of someone else's, or one mounted read-only around a writable file): the file itself
// is rewritten. Not atomic, so the old text is read first and written back when the new one does
// not go in whole (a file-size limit, a full disk: the old text fitted in the blocks it had). A file
// made here is private, as the temporary one is.
static int Reescribir_En_Su_Sitio(const char *fichero)
{
    char *nuevo = NULL;
    size_t largo_nuevo = 0;
    FILE *memoria = open_memstream(&nuevo, &largo_nuevo);
    if (memoria == NULL)
        return 0;
    int ok = Escribir_Registro(memoria);
    if (fclose(memoria) != 0)
        ok = 0;
    int fd = ok ? open(fichero, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
    struct stat datos;
    if (fd < 0 || fstat(fd, &datos) != 0 || !S_ISREG(datos.st_mode)) {
        if (fd >= 0)
            close(fd);
        free(nuevo);
        return 0;
    }
    size_t largo_viejo = datos.st_size;
    char *viejo = (char *)g_malloc(largo_viejo + 1);
    int leido = pread(fd, viejo, largo_viejo, 0) == (ssize_t)largo_viejo;
    ok = leido && Escribir_Desde_El_Principio(fd, nuevo, largo_nuevo);
    if (leido && !ok)
        Escribir_Desde_El_Principio(fd, viejo, largo_viejo);
    close(fd);
    g_free(viejo);
    free(nuevo);
    return ok;
}

// Writes a temporary file beside `fichero` and renames it over it only once it is complete and on
// disk: a failure at any step leaves the old file as it was. Where the directory takes no new
// file, the file is rewritten in place.
static int Guardar_En(const char *fichero)
{
    char *temporal = g_strconcat(fichero, ".XXXXXX", NULL);
    int fd = g_mkstemp(temporal);
    if (fd < 0) {
        int sin_permiso = errno == EACCES || errno == EPERM || errno == EROFS;
        g_free(temporal);
        return sin_permiso && Reescribir_En_Su_Sitio(fichero);
    }
    int ok = Conservar_Permisos(fd, fichero);
    FILE *f = ok ? fdopen(fd, "w") : NULL;
    if (f == NULL) {
        close(fd);
        ok = 0;
    } else {
        ok = Escribir_Registro(f) && fflush(f) == 0 && fsync(fileno(f)) == 0;
        if (fclose(f) != 0)
            ok = 0;
    }
    if (ok && rename(temporal, fichero) != 0)
        ok = 0;
    if (ok)
        Sincronizar_Directorio(fichero);
    else
        g_remove(temporal);
    g_free(temporal);
    return ok;
}

void Guarda_Configuracion(const char *fichero)
{
    if (fichero == NULL)
        fichero = "";
    printf("Guardando configuracion en \"%s\"\n", fichero);
    // A file-size limit would end the process half-way through the temporary file; ignored, the
    // write fails like a full disk and the temporary file is removed.
    void (*antes)(int) = signal(SIGXFSZ, SIG_IGN);
    char *destino = *fichero != '\0' ? Destino_Final(fichero) : NULL;  // "": no home directory
    int ok = destino != NULL && Guardar_En(destino);
    g_free(destino);
    signal(SIGXFSZ, antes);
    if (!ok)
        printf("Fallo guardando configuracion\n");
    fflush(stdout);
}

static char fichero_configuracion[PATH_MAX + sizeof "/.parlox.conf"];

void Set_fichero_configuracion()
{
    const char *home = g_get_home_dir();
    fichero_configuracion[0] = '\0';
    if (home == NULL || *home == '\0')
        return;
    if (g_snprintf(fichero_configuracion, sizeof fichero_configuracion, "%s/.parlox.conf", home) >=
        (int)sizeof fichero_configuracion)
        fichero_configuracion[0] = '\0';
}

const char *Get_fichero_configuracion() { return fichero_configuracion; }
