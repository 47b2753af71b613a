#include "historial.hpp"

#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <gnutls/crypto.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "util.hpp"

constexpr int TAM_HUELLA = 32;  // SHA-256 of the group key

// Numbered migrations: the one at index i takes the file from version i to i + 1, all in one
// transaction with the new version. A later version appends its own (new columns go in with
// ALTER TABLE ... ADD COLUMN) and never edits these.
static const char *const MIGRACIONES[] = {
    // 1: rooms, lines and the full-text index over the lines' text and nick, kept by triggers.
    "CREATE TABLE salas(id INTEGER PRIMARY KEY, huella BLOB NOT NULL UNIQUE);"
    "CREATE TABLE lineas(id INTEGER PRIMARY KEY, momento INTEGER NOT NULL,"
    " sala INTEGER NOT NULL REFERENCES salas(id), nick TEXT NOT NULL, propia INTEGER NOT NULL,"
    " cifrada INTEGER NOT NULL, texto TEXT NOT NULL);"
    "CREATE INDEX lineas_por_sala ON lineas(sala, id);"
    "CREATE VIRTUAL TABLE busqueda USING fts5(texto, nick, content='lineas', content_rowid='id',"
    " tokenize='unicode61 remove_diacritics 2', prefix='2 3');"
    "CREATE TRIGGER lineas_nueva AFTER INSERT ON lineas BEGIN"
    " INSERT INTO busqueda(rowid, texto, nick) VALUES (new.id, new.texto, new.nick); END;"
    "CREATE TRIGGER lineas_borrada AFTER DELETE ON lineas BEGIN"
    " INSERT INTO busqueda(busqueda, rowid, texto, nick) VALUES ('delete', old.id, old.texto, old.nick); END;",
    // 2: lines' identities (NULL author: a line without one) held once per room, the recent ones
    // found by their author time, and the installation's author id (one row, put in by Preparar).
    "ALTER TABLE lineas ADD COLUMN autor BLOB;"
    "ALTER TABLE lineas ADD COLUMN secuencia INTEGER;"
    "ALTER TABLE lineas ADD COLUMN momento_autor INTEGER;"
    "CREATE UNIQUE INDEX lineas_por_autor ON lineas(sala, autor, secuencia) WHERE autor IS NOT NULL;"
    "CREATE INDEX lineas_por_momento_autor ON lineas(sala, momento_autor) WHERE autor IS NOT NULL;"
    "CREATE TABLE instalacion(id INTEGER PRIMARY KEY CHECK (id = 1),"
    " autor BLOB NOT NULL CHECK (length(autor) = 16));",
    // 3: members of a room linked across a router, called again at start, and those the user put out.
    "CREATE TABLE miembros(sala INTEGER NOT NULL REFERENCES salas(id), ip TEXT NOT NULL,"
    " autor BLOB NOT NULL, ultimo_enlace INTEGER NOT NULL, apartado INTEGER NOT NULL,"
    " PRIMARY KEY(sala, ip));",
};
constexpr int VERSION_ESQUEMA = G_N_ELEMENTS(MIGRACIONES);

enum Tipo_Pedido { PEDIDO_LINEA, PEDIDO_BORRAR, PEDIDO_FIN, PEDIDO_MIEMBRO };

struct Pedido {
    int tipo;
    guint8 sala[TAM_HUELLA];
    gint64 momento;
    int propia, cifrada;
    char *nick, *texto;
    int con_autor;
    guint8 autor[LONG_AUTOR_HISTORIAL];
    guint64 secuencia;
    gint64 momento_autor;
    gint64 plazo;  // PEDIDO_FIN: monotonic time after which what still waits is given up
    Miembro_Historial miembro;  // PEDIDO_MIEMBRO (ip "" with `olvidar`: all of the room's)
    int olvidar;
};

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
    GMutex cerrojo;  // guards what follows
    GCond cambio;
    gint64 encolados, hechos;
    int generacion;  // a new file was opened (0: none yet)
    int terminado;
    int referencias;
};

static Almacen *almacen;  // the open history, NULL when closed
static Al_Leer_Identidad al_leer_identidad;
static Al_Leer_Miembros al_leer_miembros;
static GThread *hilo;
static sqlite3 *lectura;  // the main thread's connection, for reading only
static int generacion_lectura;
static char llave_calculada[64];
static guint8 sala_calculada[TAM_HUELLA];

static void Soltar(Almacen *a)
{
    g_mutex_lock(&a->cerrojo);
    int quedan = --a->referencias;
    g_mutex_unlock(&a->cerrojo);
    if (quedan > 0)
        return;
    while (Pedido *p = (Pedido *)g_async_queue_try_pop(a->cola)) {
        g_free(p->nick);
        g_free(p->texto);
        g_free(p);
    }
    g_async_queue_unref(a->cola);
    g_mutex_clear(&a->cerrojo);
    g_cond_clear(&a->cambio);
    g_free(a->ruta);
    g_free(a);
}

static void Tomar(Almacen *a)
{
    g_mutex_lock(&a->cerrojo);
    a->referencias++;
    g_mutex_unlock(&a->cerrojo);
}

static void Huella_Sala(const char *llave, guint8 *huella)
{
    GChecksum *suma = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(suma, (const guchar *)llave, strlen(llave));
    gsize largo = TAM_HUELLA;
    g_checksum_get_digest(suma, huella, &largo);
    g_checksum_free(suma);
}

// A new author id from the kernel's cryptographic source (GnuTLS's when the call is missing). Two
// installations must never draw the same one, so there is no weaker fallback.
static void Sacar_Autor(guint8 *autor)
{
    ssize_t n;
    do
        n = getrandom(autor, LONG_AUTOR_HISTORIAL, 0);
    while (n < 0 && errno == EINTR);
    if (n == LONG_AUTOR_HISTORIAL)
        return;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, autor, LONG_AUTOR_HISTORIAL) != 0)
        g_error("Sin fuente de azar para el identificador de autor");
}

// The room of `llave`, remembered for the next line: the key seldom changes.
static const guint8 *Sala_De(const char *llave)
{
    if (strcmp(llave, llave_calculada) != 0 || llave_calculada[0] == '\0') {
        Huella_Sala(llave, sala_calculada);
        g_strlcpy(llave_calculada, llave, sizeof llave_calculada);
    }
    return sala_calculada;
}

char *Ruta_Historial()
{
    const char *datos = g_getenv("XDG_DATA_HOME");
    if (datos != NULL && g_path_is_absolute(datos))
        return g_build_filename(datos, "parlox", "historial.sqlite3", NULL);
    const char *home = g_get_home_dir();
    if (home == NULL || *home == '\0')
        return NULL;
    return g_build_filename(home, ".local", "share", "parlox", "historial.sqlite3", NULL);
}

// ---- Main loop side of the worker's reports ----

struct Informe {
    Almacen *almacen;
    char *aviso;                      // a notice, or
    GPtrArray *lineas;                // the lines before this run, or
    Identidad_Historial *identidad;   // what the start needs
};

static void Liberar_Identidad(Identidad_Historial *identidad)
{
    if (identidad->lineas != NULL)
        Liberar_Lineas(identidad->lineas);
    if (identidad->miembros != NULL)
        g_array_unref(identidad->miembros);
    g_free(identidad);
}

static gboolean Entregar_Informe(gpointer datos)
{
    Informe *informe = (Informe *)datos;
    Almacen *a = informe->almacen;
    if (a == almacen) {  // not closed meanwhile
        if (informe->aviso != NULL && a->al_avisar != NULL)
            a->al_avisar(informe->aviso);
        if (informe->lineas != NULL && a->al_leer != NULL)
            a->al_leer(informe->lineas);
        if (informe->identidad != NULL && a->al_identidad != NULL)
            a->al_identidad(informe->identidad);
        if (informe->identidad != NULL && informe->identidad->miembros != NULL && a->al_miembros != NULL)
            a->al_miembros((const Miembro_Historial *)(void *)informe->identidad->miembros->data,
                           (int)informe->identidad->miembros->len);
    }
    g_free(informe->aviso);
    if (informe->lineas != NULL)
        Liberar_Lineas(informe->lineas);
    if (informe->identidad != NULL)
        Liberar_Identidad(informe->identidad);
    Soltar(a);
    g_free(informe);
    return G_SOURCE_REMOVE;
}

static void Informar(Almacen *a, char *aviso, GPtrArray *lineas, Identidad_Historial *identidad = NULL)
{
    if (aviso != NULL) {
        printf("%s\n", aviso);
        fflush(stdout);
    }
    Informe *informe = g_new0(Informe, 1);
    Tomar(a);
    informe->almacen = a;
    informe->aviso = aviso;
    informe->lineas = lineas;
    informe->identidad = identidad;
    g_idle_add(Entregar_Informe, informe);
}

// ---- Reading, on whichever connection ----

static void Liberar_Linea(gpointer dato)
{
    Linea_Historial *linea = (Linea_Historial *)dato;
    g_free(linea->nick);
    g_free(linea->texto);
    g_free(linea);
}

void Liberar_Lineas(GPtrArray *lineas) { g_ptr_array_unref(lineas); }

// Rows of (id, momento, nick, propia, cifrada, texto, autor, secuencia, momento_autor) appended to
// `lineas`; the statement's last result code.
static int Leer_Filas(sqlite3_stmt *consulta, GPtrArray *lineas)
{
    int r;
    while ((r = sqlite3_step(consulta)) == SQLITE_ROW) {
        Linea_Historial *linea = g_new0(Linea_Historial, 1);
        linea->id = sqlite3_column_int64(consulta, 0);
        linea->momento = sqlite3_column_int64(consulta, 1);
        linea->nick = g_strdup((const char *)sqlite3_column_text(consulta, 2));
        linea->propia = sqlite3_column_int(consulta, 3);
        linea->cifrada = sqlite3_column_int(consulta, 4);
        linea->texto = g_strdup((const char *)sqlite3_column_text(consulta, 5));
        if (sqlite3_column_bytes(consulta, 6) == LONG_AUTOR_HISTORIAL) {
            linea->con_autor = 1;
            memcpy(linea->autor, sqlite3_column_blob(consulta, 6), LONG_AUTOR_HISTORIAL);
            linea->secuencia = (guint64)sqlite3_column_int64(consulta, 7);
            linea->momento_autor = sqlite3_column_int64(consulta, 8);
        }
        g_ptr_array_add(lineas, linea);
    }
    return r;
}

// The room's number in the file; 0 when the room has no line yet, -1 on failure.
static gint64 Numero_Sala(sqlite3 *db, const guint8 *huella)
{
    sqlite3_stmt *consulta;
    if (sqlite3_prepare_v2(db, "SELECT id FROM salas WHERE huella = ?", -1, &consulta, NULL) != SQLITE_OK)
        return -1;
    sqlite3_bind_blob(consulta, 1, huella, TAM_HUELLA, SQLITE_STATIC);
    int r = sqlite3_step(consulta);
    gint64 numero = r == SQLITE_ROW ? sqlite3_column_int64(consulta, 0) : r == SQLITE_DONE ? 0 : -1;
    sqlite3_finalize(consulta);
    return numero;
}

static const char COLUMNAS[] =
    "l.id, l.momento, l.nick, l.propia, l.cifrada, l.texto, l.autor, l.secuencia, l.momento_autor";

// A page of the room's lines, newest first; NULL on failure.
static GPtrArray *Leer_Pagina(sqlite3 *db, const guint8 *huella, const char *busqueda, gint64 antes, int n)
{
    GPtrArray *lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    gint64 sala = Numero_Sala(db, huella);
    if (sala < 0) {
        Liberar_Lineas(lineas);
        return NULL;
    }
    char *fts = Consulta_Fts(busqueda);
    int todas = busqueda == NULL || *busqueda == '\0';
    if (sala == 0 || (!todas && *fts == '\0')) {
        g_free(fts);
        return lineas;
    }
    char *sql;
    if (todas)
        sql = g_strdup_printf("SELECT %s FROM lineas l WHERE l.sala = ?1 AND l.id < ?2 ORDER BY l.id DESC LIMIT ?3",
                              COLUMNAS);
    else  // the index first: it yields its matches newest first, from below the page's start
        sql = g_strdup_printf("SELECT %s FROM busqueda b CROSS JOIN lineas l ON l.id = b.rowid WHERE busqueda MATCH ?4"
                              " AND b.rowid < ?2 AND l.sala = ?1 ORDER BY b.rowid DESC LIMIT ?3",
                              COLUMNAS);
    sqlite3_stmt *consulta;
    int r = sqlite3_prepare_v2(db, sql, -1, &consulta, NULL);
    g_free(sql);
    if (r == SQLITE_OK) {
        sqlite3_bind_int64(consulta, 1, sala);
        sqlite3_bind_int64(consulta, 2, antes > 0 ? antes : G_MAXINT64);
        sqlite3_bind_int(consulta, 3, n);
        if (!todas)
            sqlite3_bind_text(consulta, 4, fts, -1, SQLITE_STATIC);
        r = Leer_Filas(consulta, lineas);
        sqlite3_finalize(consulta);
    }
    g_free(fts);
    // Cut short by the time bound: the rows read so far are a page of their own.
    if (r != SQLITE_DONE && !(r == SQLITE_INTERRUPT && lineas->len > 0)) {
        Liberar_Lineas(lineas);
        return NULL;
    }
    return lineas;
}

char *Consulta_Fts(const char *busqueda)
{
    char *visible = Texto_Visible(busqueda != NULL ? busqueda : "");
    GString *consulta = g_string_new(NULL);
    const char *p = visible;
    while (*p != '\0') {
        while (*p != '\0' && g_unichar_isspace(g_utf8_get_char(p)))
            p = g_utf8_next_char(p);
        const char *inicio = p;
        int con_letra = 0;
        while (*p != '\0' && !g_unichar_isspace(g_utf8_get_char(p))) {
            if (g_unichar_isalnum(g_utf8_get_char(p)))
                con_letra = 1;
            p = g_utf8_next_char(p);
        }
        const char *fin = p;
        int prefijo = 0;
        while (fin > inicio && fin[-1] == '*') {
            fin--;
            prefijo = 1;
        }
        if (!con_letra)
            continue;  // nothing the index holds: punctuation alone is never a word of it
        if (consulta->len > 0)
            g_string_append(consulta, " AND ");
        g_string_append_c(consulta, '"');
        for (const char *c = inicio; c < fin; c++) {
            if (*c == '"')
                g_string_append_c(consulta, '"');
            g_string_append_c(consulta, *c);
        }
        g_string_append(consulta, prefijo ? "\"*" : "\"");
    }
    g_free(visible);
    return g_string_free(consulta, FALSE);
}

// ---- The worker ----

struct Estado_Trabajo {
    Almacen *a;
    sqlite3 *db;
    gint64 sala_cache_id;
    guint8 sala_cache[TAM_HUELLA];
    int anteriores_leidas;
    int identidad_dada;
    int avisado_lleno, avisado_abrir;
};

static void Ejecutar(sqlite3 *db, const char *sql) { sqlite3_exec(db, sql, NULL, NULL, NULL); }

static void Avisar_Una_Vez(Estado_Trabajo *t, int *avisado, char *texto)
{
    if (*avisado) {
        g_free(texto);
        return;
    }
    *avisado = 1;
    Informar(t->a, texto, NULL);
}

static int Version(sqlite3 *db, int *version)
{
    sqlite3_stmt *consulta;
    int r = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &consulta, NULL);
    if (r != SQLITE_OK)
        return r;
    r = sqlite3_step(consulta);
    if (r == SQLITE_ROW) {
        *version = sqlite3_column_int(consulta, 0);
        r = SQLITE_OK;
    }
    sqlite3_finalize(consulta);
    return r;
}

// Puts a newly drawn author id in the file unless it has one.
static int Poner_Autor(sqlite3 *db)
{
    guint8 autor[LONG_AUTOR_HISTORIAL];
    Sacar_Autor(autor);
    sqlite3_stmt *poner;
    int r = sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO instalacion(id, autor) VALUES (1, ?)", -1, &poner, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_blob(poner, 1, autor, sizeof autor, SQLITE_TRANSIENT);
    r = sqlite3_step(poner);
    sqlite3_finalize(poner);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// WAL, then the migrations the file lacks. The result code of the first failure, or SQLITE_OK.
static int Preparar(sqlite3 *db)
{
    int r = sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL);
    if (r != SQLITE_OK)
        return r;
    int version = 0;
    if ((r = Version(db, &version)) != SQLITE_OK)
        return r;
    if (version == VERSION_ESQUEMA)
        return SQLITE_OK;
    // Another copy may be migrating the same file: the version is read again under the lock.
    if ((r = sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL)) != SQLITE_OK)
        return r;
    if ((r = Version(db, &version)) == SQLITE_OK && version > VERSION_ESQUEMA)
        r = SQLITE_NOTADB;  // a later program's file: not ours to change
    for (; r == SQLITE_OK && version < VERSION_ESQUEMA; version++) {
        r = sqlite3_exec(db, MIGRACIONES[version], NULL, NULL, NULL);
        if (r == SQLITE_OK) {
            char sql[64];
            g_snprintf(sql, sizeof sql, "PRAGMA user_version = %d", version + 1);
            r = sqlite3_exec(db, sql, NULL, NULL, NULL);
        }
    }
    // A file new or just given identities gets its author id along with them.
    if (r == SQLITE_OK)
        r = Poner_Autor(db);
    if (r == SQLITE_OK)
        r = sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    if (r != SQLITE_OK)
        Ejecutar(db, "ROLLBACK");
    return r;
}

static int Es_Danho(int r) { return (r & 0xff) == SQLITE_CORRUPT || (r & 0xff) == SQLITE_NOTADB; }

// Renames the file (and its journal) aside with the date in the name; the new name (g_free it), or
// NULL when it could not be moved.
static char *Apartar(const char *ruta)
{
    GDateTime *ahora = g_date_time_new_now_local();
    char *fecha = g_date_time_format(ahora, "%Y-%m-%d-%H%M%S");
    g_date_time_unref(ahora);
    char *aparte = g_strdup_printf("%s.danado-%s", ruta, fecha);
    g_free(fecha);
    if (g_rename(ruta, aparte) != 0) {
        g_free(aparte);
        return NULL;
    }
    for (const char *sufijo : {"-wal", "-shm"}) {
        char *de = g_strconcat(ruta, sufijo, NULL);
        char *a = g_strconcat(aparte, sufijo, NULL);
        if (g_file_test(de, G_FILE_TEST_EXISTS) && g_rename(de, a) != 0)
            g_unlink(de);
        g_free(de);
        g_free(a);
    }
    return aparte;
}

// Creates the directory (0700) and the file (0600) when they are missing. 0 with errno set on failure.
static int Crear_Fichero(const char *ruta)
{
    char *dir = g_path_get_dirname(ruta);
    int ok = g_mkdir_with_parents(dir, 0700) == 0;
    g_free(dir);
    if (!ok)
        return 0;
    int fd = open(ruta, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return 0;
    close(fd);
    return 1;
}

static void Invertir(GPtrArray *lineas)
{
    for (guint i = 0; i < lineas->len / 2; i++) {
        gpointer x = lineas->pdata[i];
        lineas->pdata[i] = lineas->pdata[lineas->len - 1 - i];
        lineas->pdata[lineas->len - 1 - i] = x;
    }
}

// The last lines of the room the history was opened for, oldest first, handed to the main loop.
static void Enviar_Anteriores(Estado_Trabajo *t)
{
    GPtrArray *lineas = Leer_Pagina(t->db, t->a->sala_inicial, "", 0, LINEAS_ANTERIORES);
    if (lineas == NULL)
        return;  // tried again at the next opening
    t->anteriores_leidas = 1;
    Invertir(lineas);
    Informar(t->a, NULL, lineas);
}

// The file's author id, put in when it has none (a file of this version whose row went): SQLITE_OK or
// the failure.
static int Autor_Del_Fichero(sqlite3 *db, guint8 *autor)
{
    for (int intento = 0; intento < 2; intento++) {
        sqlite3_stmt *consulta;
        int r = sqlite3_prepare_v2(db, "SELECT autor FROM instalacion WHERE id = 1", -1, &consulta, NULL);
        if (r != SQLITE_OK)
            return r;
        r = sqlite3_step(consulta);
        int hallado = r == SQLITE_ROW && sqlite3_column_bytes(consulta, 0) == LONG_AUTOR_HISTORIAL;
        if (hallado)
            memcpy(autor, sqlite3_column_blob(consulta, 0), LONG_AUTOR_HISTORIAL);
        sqlite3_finalize(consulta);
        if (hallado)
            return SQLITE_OK;
        if (r != SQLITE_ROW && r != SQLITE_DONE)
            return r;
        if (r == SQLITE_ROW)
            return SQLITE_CORRUPT;  // the table's check lets no other length in
        if ((r = Poner_Autor(db)) != SQLITE_OK)
            return r;
    }
    return SQLITE_CORRUPT;
}

// The highest number of `autor`'s lines in room `sala`, 0 when none; -1 on failure.
static gint64 Ultima_Secuencia(sqlite3 *db, gint64 sala, const guint8 *autor)
{
    sqlite3_stmt *consulta;
    if (sqlite3_prepare_v2(db, "SELECT max(secuencia) FROM lineas WHERE sala = ? AND autor = ?", -1, &consulta,
                           NULL) != SQLITE_OK)
        return -1;
    sqlite3_bind_int64(consulta, 1, sala);
    sqlite3_bind_blob(consulta, 2, autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
    gint64 ultima = sqlite3_step(consulta) == SQLITE_ROW ? sqlite3_column_int64(consulta, 0) : -1;
    sqlite3_finalize(consulta);
    return ultima;
}

// The room's identified lines written since `desde` (author time), the newest `n`, oldest first;
// NULL on failure.
static GPtrArray *Lineas_Recientes(sqlite3 *db, gint64 sala, gint64 desde, int n)
{
    char *sql = g_strdup_printf("SELECT %s FROM lineas l WHERE l.sala = ?1 AND l.autor IS NOT NULL"
                                " AND l.momento_autor >= ?2 ORDER BY l.momento_autor DESC, l.id DESC LIMIT ?3",
                                COLUMNAS);
    sqlite3_stmt *consulta;
    int r = sqlite3_prepare_v2(db, sql, -1, &consulta, NULL);
    g_free(sql);
    if (r != SQLITE_OK)
        return NULL;
    GPtrArray *lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    sqlite3_bind_int64(consulta, 1, sala);
    sqlite3_bind_int64(consulta, 2, desde);
    sqlite3_bind_int(consulta, 3, n);
    r = Leer_Filas(consulta, lineas);
    sqlite3_finalize(consulta);
    if (r != SQLITE_DONE) {
        Liberar_Lineas(lineas);
        return NULL;
    }
    Invertir(lineas);
    return lineas;
}

// What the start needs, read in one snapshot of the file and handed to the main loop. 0 when it
// could not be read now (tried again soon).
// 1 while this process holds the installation's author id: a lock on a file beside the history,
// held until the process ends. A second copy running on the same home directory ("Invitado") shares
// the file but not the id, or its lines and the first copy's would take the same numbers.
static int Autor_En_Exclusiva(const char *ruta)
{
    static int cerrojo = -1;
    if (cerrojo >= 0)
        return 1;
    char *fichero = g_strconcat(ruta, ".autor", NULL);
    int fd = open(fichero, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    g_free(fichero);
    if (fd < 0)
        return 0;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    cerrojo = fd;
    return 1;
}

// The room's remembered members: those last linked within MIEMBRO_VIGENTE, and those put out.
static GArray *Leer_Miembros(sqlite3 *db, gint64 sala)
{
    GArray *miembros = g_array_new(FALSE, TRUE, sizeof(Miembro_Historial));
    sqlite3_stmt *consulta;
    if (sqlite3_prepare_v2(db,
                           "SELECT ip, autor, ultimo_enlace, apartado FROM miembros WHERE sala = ?"
                           " AND (apartado OR ultimo_enlace >= ?) ORDER BY ultimo_enlace DESC LIMIT ?",
                           -1, &consulta, NULL) != SQLITE_OK)
        return miembros;
    sqlite3_bind_int64(consulta, 1, sala);
    sqlite3_bind_int64(consulta, 2, g_get_real_time() - MIEMBRO_VIGENTE);
    sqlite3_bind_int(consulta, 3, MAX_MIEMBROS_GUARDADOS);
    while (sqlite3_step(consulta) == SQLITE_ROW) {
        Miembro_Historial m = {};
        const char *ip = (const char *)sqlite3_column_text(consulta, 0);
        if (ip == NULL || sqlite3_column_bytes(consulta, 1) != LONG_AUTOR_HISTORIAL)
            continue;
        g_strlcpy(m.ip, ip, sizeof m.ip);
        memcpy(m.autor, sqlite3_column_blob(consulta, 1), LONG_AUTOR_HISTORIAL);
        m.ultimo_enlace = sqlite3_column_int64(consulta, 2);
        m.apartado = sqlite3_column_int(consulta, 3) != 0;
        g_array_append_val(miembros, m);
    }
    sqlite3_finalize(consulta);
    return miembros;
}

static int Enviar_Identidad(Estado_Trabajo *t)
{
    Identidad_Historial *identidad = g_new0(Identidad_Historial, 1);
    if (Autor_Del_Fichero(t->db, identidad->autor) != SQLITE_OK ||
        sqlite3_exec(t->db, "BEGIN", NULL, NULL, NULL) != SQLITE_OK) {
        Liberar_Identidad(identidad);
        return 0;
    }
    // Another copy uses the installation's id: this run numbers its lines under one of its own.
    if (!Autor_En_Exclusiva(t->a->ruta))
        Sacar_Autor(identidad->autor);
    gint64 sala = Numero_Sala(t->db, t->a->sala_inicial);
    gint64 ultima = sala > 0 ? Ultima_Secuencia(t->db, sala, identidad->autor) : sala;
    if (ultima >= 0) {
        identidad->ultima_secuencia = (guint64)ultima;
        identidad->lineas = sala > 0 ? Lineas_Recientes(t->db, sala, g_get_real_time() - VENTANA_IDENTIDAD,
                                                        MAX_LINEAS_IDENTIDAD)
                                     : g_ptr_array_new_with_free_func(Liberar_Linea);
    }
    if (identidad->lineas != NULL && sala > 0)
        identidad->miembros = Leer_Miembros(t->db, sala);
    Ejecutar(t->db, "COMMIT");
    if (identidad->lineas == NULL) {
        Liberar_Identidad(identidad);
        return 0;
    }
    t->identidad_dada = 1;
    Informar(t->a, NULL, NULL, identidad);
    return 1;
}

// When the file cannot give it: an author id for this run only, no number, no lines. The file keeps
// (or gets) its own: one this run drew may never be used again with its numbers, and the file may
// not hold every line this run numbers.
static void Enviar_Identidad_En_Memoria(Estado_Trabajo *t)
{
    Identidad_Historial *identidad = g_new0(Identidad_Historial, 1);
    Sacar_Autor(identidad->autor);
    identidad->lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    t->identidad_dada = 1;
    Informar(t->a, NULL, NULL, identidad);
}

// Opens the file for writing: SQLITE_OK, SQLITE_BUSY (another copy holds it: try again soon), or a
// failure already told to the user.
static int Abrir(Estado_Trabajo *t)
{
    const char *ruta = t->a->ruta;
    for (int intento = 0; intento < 2; intento++) {
        int r = Crear_Fichero(ruta) ? SQLITE_OK : SQLITE_CANTOPEN;
        char *motivo = r == SQLITE_OK ? NULL : g_strdup(g_strerror(errno));
        sqlite3 *db = NULL;
        if (r == SQLITE_OK) {
            r = sqlite3_open_v2(ruta, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL);
            if (r == SQLITE_OK) {
                sqlite3_busy_timeout(db, 50);
                r = Preparar(db);
            }
            if (r != SQLITE_OK)
                motivo = g_strdup(db != NULL ? sqlite3_errmsg(db) : sqlite3_errstr(r));
        }
        if (r == SQLITE_OK) {
            t->db = db;
            t->sala_cache_id = 0;
            g_mutex_lock(&t->a->cerrojo);
            t->a->generacion++;
            g_mutex_unlock(&t->a->cerrojo);
            if (!t->anteriores_leidas)
                Enviar_Anteriores(t);
            return SQLITE_OK;
        }
        sqlite3_close(db);
        if ((r & 0xff) == SQLITE_BUSY || (r & 0xff) == SQLITE_LOCKED) {
            g_free(motivo);
            return SQLITE_BUSY;
        }
        char *aparte = Es_Danho(r) ? Apartar(ruta) : NULL;
        if (aparte != NULL) {
            Informar(t->a,
                     g_strdup_printf("El historial estaba dañado: se ha apartado en %s y se empieza uno nuevo.", aparte),
                     NULL);
            g_free(aparte);
            g_free(motivo);
            continue;
        }
        Avisar_Una_Vez(t, &t->avisado_abrir,
                       g_strdup_printf("No se puede abrir el historial %s (%s): la conversación espera en memoria.",
                                       ruta, motivo));
        g_free(motivo);
        return r;
    }
    return SQLITE_CANTOPEN;
}

// The room's number, made when it has none yet; -1 on failure (the code in `r`).
static gint64 Sala_Para_Escribir(Estado_Trabajo *t, const guint8 *huella, int *r)
{
    if (t->sala_cache_id > 0 && memcmp(huella, t->sala_cache, TAM_HUELLA) == 0)
        return t->sala_cache_id;
    gint64 numero = Numero_Sala(t->db, huella);
    if (numero == 0) {
        sqlite3_stmt *nueva;
        *r = sqlite3_prepare_v2(t->db, "INSERT INTO salas(huella) VALUES (?)", -1, &nueva, NULL);
        if (*r != SQLITE_OK)
            return -1;
        sqlite3_bind_blob(nueva, 1, huella, TAM_HUELLA, SQLITE_STATIC);
        *r = sqlite3_step(nueva);
        sqlite3_finalize(nueva);
        if (*r != SQLITE_DONE)
            return -1;
        numero = sqlite3_last_insert_rowid(t->db);
    }
    if (numero < 0) {
        *r = sqlite3_errcode(t->db);
        return -1;
    }
    memcpy(t->sala_cache, huella, TAM_HUELLA);
    t->sala_cache_id = numero;
    return numero;
}

// The lines at the head of `pendientes`, up to the first order that is not a line, in one
// transaction: how many went in (all of them or none), -1 with `r` set on failure.
static int Escribir_Lineas(Estado_Trabajo *t, GPtrArray *pendientes, int *r)
{
    sqlite3 *db = t->db;
    if ((*r = sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL)) != SQLITE_OK)
        return -1;
    sqlite3_stmt *insertar = NULL;
    // A line whose identity the room already holds is left out, and so never indexed twice.
    *r = sqlite3_prepare_v2(db,
                            "INSERT OR IGNORE INTO lineas(momento, sala, nick, propia, cifrada, texto, autor, secuencia,"
                            " momento_autor) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            -1, &insertar, NULL);
    guint n = 0;
    for (; *r == SQLITE_OK && n < pendientes->len; n++) {
        Pedido *p = (Pedido *)pendientes->pdata[n];
        if (p->tipo != PEDIDO_LINEA)
            break;
        gint64 sala = Sala_Para_Escribir(t, p->sala, r);
        if (sala < 0)
            break;
        sqlite3_reset(insertar);
        sqlite3_bind_int64(insertar, 1, p->momento);
        sqlite3_bind_int64(insertar, 2, sala);
        sqlite3_bind_text(insertar, 3, p->nick, -1, SQLITE_STATIC);
        sqlite3_bind_int(insertar, 4, p->propia);
        sqlite3_bind_int(insertar, 5, p->cifrada);
        sqlite3_bind_text(insertar, 6, p->texto, -1, SQLITE_STATIC);
        if (p->con_autor) {
            sqlite3_bind_blob(insertar, 7, p->autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
            sqlite3_bind_int64(insertar, 8, (sqlite3_int64)p->secuencia);
            sqlite3_bind_int64(insertar, 9, p->momento_autor);
        } else {
            for (int c = 7; c <= 9; c++)
                sqlite3_bind_null(insertar, c);
        }
        *r = sqlite3_step(insertar);
        if (*r == SQLITE_DONE)
            *r = SQLITE_OK;
    }
    sqlite3_finalize(insertar);
    if (*r == SQLITE_OK)
        *r = sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    if (*r != SQLITE_OK) {
        Ejecutar(db, "ROLLBACK");
        t->sala_cache_id = 0;  // a room made in the transaction is gone with it
        return -1;
    }
    return (int)n;
}

static int Borrar_Sala(Estado_Trabajo *t, const guint8 *huella)
{
    sqlite3 *db = t->db;
    gint64 sala = Numero_Sala(db, huella);
    if (sala < 0)
        return sqlite3_errcode(db);
    if (sala == 0)
        return SQLITE_OK;
    sqlite3_stmt *borrar;
    int r = sqlite3_prepare_v2(db, "DELETE FROM lineas WHERE sala = ?", -1, &borrar, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_int64(borrar, 1, sala);
    r = sqlite3_step(borrar);
    sqlite3_finalize(borrar);
    if (r != SQLITE_DONE)
        return r;
    // The deleted text must not stay readable in free pages or in the journal.
    Ejecutar(db, "INSERT INTO busqueda(busqueda) VALUES ('optimize')");
    Ejecutar(db, "VACUUM");
    Ejecutar(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return SQLITE_OK;
}

// A member remembered (or forgotten), with the room's old ones dropped.
static int Escribir_Miembro(Estado_Trabajo *t, const Pedido *p)
{
    int r = SQLITE_OK;
    gint64 sala = Sala_Para_Escribir(t, p->sala, &r);
    if (sala < 0)
        return r;
    const Miembro_Historial *m = &p->miembro;
    sqlite3_stmt *orden;
    const char *sql = !p->olvidar ? "INSERT OR REPLACE INTO miembros(sala, ip, autor, ultimo_enlace, apartado)"
                                    " VALUES (?1, ?2, ?3, ?4, ?5)"
                      : m->ip[0] ? "DELETE FROM miembros WHERE sala = ?1 AND ip = ?2"
                                 : "DELETE FROM miembros WHERE sala = ?1";
    if ((r = sqlite3_prepare_v2(t->db, sql, -1, &orden, NULL)) != SQLITE_OK)
        return r;
    sqlite3_bind_int64(orden, 1, sala);
    if (m->ip[0])
        sqlite3_bind_text(orden, 2, m->ip, -1, SQLITE_STATIC);
    if (!p->olvidar) {
        sqlite3_bind_blob(orden, 3, m->autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
        sqlite3_bind_int64(orden, 4, m->ultimo_enlace);
        sqlite3_bind_int(orden, 5, m->apartado != 0);
    }
    r = sqlite3_step(orden);
    sqlite3_finalize(orden);
    if (r != SQLITE_DONE)
        return r;
    sqlite3_stmt *viejos;
    if (sqlite3_prepare_v2(t->db, "DELETE FROM miembros WHERE sala = ? AND NOT apartado AND ultimo_enlace < ?", -1,
                           &viejos, NULL) == SQLITE_OK) {
        sqlite3_bind_int64(viejos, 1, sala);
        sqlite3_bind_int64(viejos, 2, g_get_real_time() - MIEMBRO_VIGENTE);
        sqlite3_step(viejos);
        sqlite3_finalize(viejos);
    }
    return SQLITE_OK;
}

static void Liberar_Pedido(Pedido *p)
{
    g_free(p->nick);
    g_free(p->texto);
    g_free(p);
}

// Writes what waits, in order, as far as it can: SQLITE_OK when nothing is left, else the failure
// that stopped it.
static int Procesar(Estado_Trabajo *t, GPtrArray *pendientes)
{
    while (pendientes->len > 0) {
        Pedido *p = (Pedido *)pendientes->pdata[0];
        int r = SQLITE_OK, hechos;
        if (p->tipo == PEDIDO_BORRAR || p->tipo == PEDIDO_MIEMBRO) {
            r = p->tipo == PEDIDO_BORRAR ? Borrar_Sala(t, p->sala) : Escribir_Miembro(t, p);
            hechos = r == SQLITE_OK ? 1 : -1;
        } else {
            hechos = Escribir_Lineas(t, pendientes, &r);
        }
        if (hechos < 0)
            return r;
        for (int i = 0; i < hechos; i++)
            Liberar_Pedido((Pedido *)pendientes->pdata[i]);
        g_ptr_array_remove_range(pendientes, 0, hechos);
        g_mutex_lock(&t->a->cerrojo);
        t->a->hechos += hechos;
        g_cond_broadcast(&t->a->cambio);
        g_mutex_unlock(&t->a->cerrojo);
    }
    return SQLITE_OK;
}

static void Cerrar_Db(Estado_Trabajo *t)
{
    sqlite3_close(t->db);
    t->db = NULL;
}

constexpr gint64 US_MS = 1000;

static gpointer Trabajar(gpointer datos)
{
    Estado_Trabajo t = {};
    t.a = (Almacen *)datos;
    GPtrArray *pendientes = g_ptr_array_new();
    gint64 reintento = 0;  // monotonic time of the next try after a failure
    gint64 plazo = -1;     // set by the order to finish
    // The start-up identity comes from memory when the file has not given it by then.
    gint64 limite_identidad = g_get_monotonic_time() + MS_MAX_IDENTIDAD * US_MS;
    for (;;) {
        gint64 ahora = g_get_monotonic_time();
        gint64 espera = pendientes->len == 0 ? 1000 * US_MS : MAX(0, reintento - ahora);
        if (t.db == NULL)  // opened at once, so the lines before this run come back at start
            espera = MAX(0, reintento - ahora);
        if (!t.identidad_dada)
            espera = MIN(espera, MAX(0, MIN(limite_identidad, ahora + 50 * US_MS) - ahora));
        if (plazo >= 0)
            espera = MIN(espera, 20 * US_MS);
        Pedido *p = (Pedido *)g_async_queue_timeout_pop(t.a->cola, espera);
        for (; p != NULL; p = (Pedido *)g_async_queue_try_pop(t.a->cola)) {
            if (p->tipo == PEDIDO_FIN) {
                plazo = p->plazo;
                Liberar_Pedido(p);
            } else {
                g_ptr_array_add(pendientes, p);
            }
        }
        ahora = g_get_monotonic_time();
        if (plazo >= 0 && (pendientes->len == 0 || ahora >= plazo))
            break;
        if (!t.identidad_dada && t.db != NULL)
            Enviar_Identidad(&t);
        if (!t.identidad_dada && ahora >= limite_identidad)
            Enviar_Identidad_En_Memoria(&t);
        if (ahora < reintento)
            continue;
        reintento = 0;
        if (t.db == NULL) {
            int r = Abrir(&t);
            if (r != SQLITE_OK) {
                if (r != SQLITE_BUSY && !t.identidad_dada)
                    Enviar_Identidad_En_Memoria(&t);  // told to the user: no use waiting
                reintento = ahora + (r == SQLITE_BUSY ? 50 : 2000) * US_MS;
                continue;
            }
            if (!t.identidad_dada)
                Enviar_Identidad(&t);
        }
        int r = Procesar(&t, pendientes);
        if (r == SQLITE_OK)
            continue;
        if ((r & 0xff) == SQLITE_BUSY || (r & 0xff) == SQLITE_LOCKED) {
            reintento = ahora + 50 * US_MS;
        } else if ((r & 0xff) == SQLITE_FULL) {
            Avisar_Una_Vez(&t, &t.avisado_lleno,
                           g_strdup("El disco está lleno: la conversación espera en memoria hasta que haya sitio para "
                                    "guardarla."));
            reintento = ahora + 1000 * US_MS;
        } else {
            // Damaged under us, or the file went away: the next opening sets it aside or makes it anew.
            printf("Fallo escribiendo el historial: %s\n", sqlite3_errstr(r));
            fflush(stdout);
            Cerrar_Db(&t);
            if (!Es_Danho(r))
                reintento = ahora + 1000 * US_MS;
        }
    }
    if (t.db != NULL)
        Cerrar_Db(&t);
    for (guint i = 0; i < pendientes->len; i++)
        Liberar_Pedido((Pedido *)pendientes->pdata[i]);
    g_ptr_array_free(pendientes, TRUE);
    g_mutex_lock(&t.a->cerrojo);
    t.a->terminado = 1;
    g_cond_broadcast(&t.a->cambio);
    g_mutex_unlock(&t.a->cerrojo);
    Soltar(t.a);
    return NULL;
}

// ---- Main thread ----

int Historial_Abierto() { return almacen != NULL; }

void Set_Al_Leer_Identidad(Al_Leer_Identidad al_leer) { al_leer_identidad = al_leer; }

void Set_Al_Leer_Miembros(Al_Leer_Miembros al_leer) { al_leer_miembros = al_leer; }

// Without a file at all: the identity for this run only, on the main loop as it would come.
static gboolean Identidad_Sin_Fichero(gpointer datos)
{
    auto al_leer = (Al_Leer_Identidad)datos;
    Identidad_Historial identidad = {};
    Sacar_Autor(identidad.autor);
    identidad.lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    al_leer(&identidad);
    Liberar_Lineas(identidad.lineas);
    return G_SOURCE_REMOVE;
}

void Iniciar_Historial(const char *llave, Al_Leer_Anteriores al_leer, Al_Avisar_Historial al_avisar)
{
    if (almacen != NULL)
        return;
    char *ruta = Ruta_Historial();
    if (ruta == NULL) {
        printf("Sin directorio personal: el historial no se guarda\n");
        if (al_leer_identidad != NULL)
            g_idle_add(Identidad_Sin_Fichero, (gpointer)al_leer_identidad);
        return;
    }
    Almacen *a = g_new0(Almacen, 1);
    a->cola = g_async_queue_new();
    a->ruta = ruta;
    Huella_Sala(llave, a->sala_inicial);
    a->al_leer = al_leer;
    a->al_avisar = al_avisar;
    a->al_identidad = al_leer_identidad;
    a->al_miembros = al_leer_miembros;
    g_mutex_init(&a->cerrojo);
    g_cond_init(&a->cambio);
    a->referencias = 2;
    almacen = a;
    hilo = g_thread_new("historial", Trabajar, a);
}

static void Cerrar_Lectura()
{
    sqlite3_close(lectura);
    lectura = NULL;
    generacion_lectura = 0;
}

static void Encolar(Pedido *p)
{
    g_mutex_lock(&almacen->cerrojo);
    almacen->encolados++;
    g_mutex_unlock(&almacen->cerrojo);
    g_async_queue_push(almacen->cola, p);
}

void Terminar_Historial(int ms_max)
{
    if (almacen == NULL)
        return;
    Almacen *a = almacen;
    almacen = NULL;
    Cerrar_Lectura();
    gint64 plazo = g_get_monotonic_time() + (gint64)ms_max * US_MS;
    Pedido *fin = g_new0(Pedido, 1);
    fin->tipo = PEDIDO_FIN;
    fin->plazo = plazo;
    g_async_queue_push(a->cola, fin);
    g_mutex_lock(&a->cerrojo);
    // A little past the worker's own bound, for the transaction it may be in.
    while (!a->terminado && g_cond_wait_until(&a->cambio, &a->cerrojo, plazo + 100 * US_MS))
        ;
    int terminado = a->terminado;
    g_mutex_unlock(&a->cerrojo);
    if (terminado)
        g_thread_join(hilo);
    else
        g_thread_unref(hilo);  // it lets go of its share when it ends
    hilo = NULL;
    Soltar(a);
}

// A line stamped now and put in display form, not yet queued.
static Pedido *Nueva_Linea(const char *llave, const char *nick, const char *texto, int propia, int cifrada)
{
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = PEDIDO_LINEA;
    memcpy(p->sala, Sala_De(llave), TAM_HUELLA);
    p->momento = g_get_real_time();
    p->propia = propia != 0;
    p->cifrada = cifrada != 0;
    p->nick = Nombre_Visible(nick);
    p->texto = Texto_Visible(texto);
    return p;
}

void Guardar_Linea(const char *llave, const char *nick, const char *texto, int propia, int cifrada)
{
    if (almacen == NULL)
        return;
    Encolar(Nueva_Linea(llave, nick, texto, propia, cifrada));
}

void Guardar_Linea_Identificada(const char *llave, const char *nick, const char *texto, int propia, int cifrada,
                                const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 secuencia, gint64 momento_autor)
{
    if (almacen == NULL)
        return;
    Pedido *p = Nueva_Linea(llave, nick, texto, propia, cifrada);
    if (secuencia > 0 && secuencia <= (guint64)G_MAXINT64) {
        p->con_autor = 1;
        memcpy(p->autor, autor, LONG_AUTOR_HISTORIAL);
        p->secuencia = secuencia;
        p->momento_autor = momento_autor;
    }
    Encolar(p);
}

static void Encolar_Miembro(const char *llave, const Miembro_Historial *m, int olvidar)
{
    if (almacen == NULL)
        return;
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = PEDIDO_MIEMBRO;
    memcpy(p->sala, Sala_De(llave), TAM_HUELLA);
    p->miembro = *m;
    p->olvidar = olvidar;
    Encolar(p);
}

void Guardar_Miembro(const char *llave, const Miembro_Historial *m) { Encolar_Miembro(llave, m, 0); }

void Olvidar_Miembro(const char *llave, const char *ip)
{
    Miembro_Historial m = {};
    g_strlcpy(m.ip, ip != NULL ? ip : "", sizeof m.ip);
    Encolar_Miembro(llave, &m, 1);
}

void Borrar_Historial(const char *llave)
{
    if (almacen == NULL)
        return;
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = PEDIDO_BORRAR;
    memcpy(p->sala, Sala_De(llave), TAM_HUELLA);
    Encolar(p);
}

int Vaciar_Historial(int ms_max)
{
    if (almacen == NULL)
        return 1;
    gint64 plazo = g_get_monotonic_time() + (gint64)ms_max * US_MS;
    g_mutex_lock(&almacen->cerrojo);
    while (almacen->hechos < almacen->encolados && g_cond_wait_until(&almacen->cambio, &almacen->cerrojo, plazo))
        ;
    int vacio = almacen->hechos >= almacen->encolados;
    g_mutex_unlock(&almacen->cerrojo);
    return vacio;
}

int Lineas_En_Espera()
{
    if (almacen == NULL)
        return 0;
    g_mutex_lock(&almacen->cerrojo);
    int n = (int)(almacen->encolados - almacen->hechos);
    g_mutex_unlock(&almacen->cerrojo);
    return n;
}

constexpr gint64 US_MAX_LECTURA = 40 * US_MS;  // a search never holds the main loop longer

static int Pasado_Plazo(void *plazo) { return g_get_monotonic_time() > *(gint64 *)plazo; }

GPtrArray *Buscar_Historial(const char *llave, const char *busqueda, gint64 antes, int n)
{
    if (almacen == NULL)
        return NULL;
    g_mutex_lock(&almacen->cerrojo);
    int generacion = almacen->generacion;
    g_mutex_unlock(&almacen->cerrojo);
    if (generacion == 0)
        return NULL;  // not opened yet
    if (lectura != NULL && generacion != generacion_lectura)
        Cerrar_Lectura();  // the file may have been set aside and made anew
    if (lectura == NULL) {
        if (sqlite3_open_v2(almacen->ruta, &lectura, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
            Cerrar_Lectura();
            return NULL;
        }
        generacion_lectura = generacion;
        sqlite3_busy_timeout(lectura, 0);
    }
    static gint64 plazo;
    plazo = g_get_monotonic_time() + US_MAX_LECTURA;
    sqlite3_progress_handler(lectura, 1000, Pasado_Plazo, &plazo);
    GPtrArray *lineas = Leer_Pagina(lectura, Sala_De(llave), busqueda, antes, n);
    sqlite3_progress_handler(lectura, 0, NULL, NULL);
    return lineas;
}
