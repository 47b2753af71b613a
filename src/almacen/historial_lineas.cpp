/*
 * Reads, writes and deletes the lines of a room. The reading functions take whatever connection
 * they are given and build lists of lines that the caller frees. Saving and deleting from the main
 * thread only queue an order, and Escribir_Lineas and Borrar_Sala carry such orders out on the
 * worker's connection. Buscar_Historial is the exception: it reads at once, on a read-only
 * connection kept between calls and reopened when the worker has opened a new file, and it stops
 * at a time limit.
 */
#include "historial_lineas.hpp"

#include <cstring>

#include "historial_comun_interno.hpp"
#include "historial_lineas_interno.hpp"
#include "util.hpp"

static sqlite3 *lectura;  // the main thread's connection, for reading only
// The `generacion` of the opening that `lectura` was opened under; 0 while there is no connection.
static int generacion_lectura;

// ---- Reading, on whichever connection ----

void Liberar_Linea(gpointer dato)
{
    Linea_Historial *linea = (Linea_Historial *)dato;
    g_free(linea->nick);
    g_free(linea->texto);
    g_free(linea);
}

void Liberar_Lineas(GPtrArray *lineas) { g_ptr_array_unref(lineas); }

// Rows of (id, momento, nick, propia, cifrada, texto, autor, secuencia, momento_autor) appended to
// `lineas`, `cada` called after each one (when not NULL); the statement's last result code.
static int Leer_Filas(sqlite3_stmt *consulta, GPtrArray *lineas, Al_Leer_Fila cada = NULL, void *datos = NULL)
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
        // A NULL author has 0 bytes, so such a line keeps the zeros of g_new0 and `con_autor`
        // stays 0.
        if (sqlite3_column_bytes(consulta, 6) == LONG_AUTOR_HISTORIAL) {
            linea->con_autor = 1;
            memcpy(linea->autor, sqlite3_column_blob(consulta, 6), LONG_AUTOR_HISTORIAL);
            linea->secuencia = (guint64)sqlite3_column_int64(consulta, 7);
            linea->momento_autor = sqlite3_column_int64(consulta, 8);
        }
        g_ptr_array_add(lineas, linea);
        if (cada != NULL)
            cada(lineas, datos);
    }
    return r;
}

static const char COLUMNAS[] =
    "l.id, l.momento, l.nick, l.propia, l.cifrada, l.texto, l.autor, l.secuencia, l.momento_autor";

GPtrArray *Leer_Pagina(sqlite3 *db, const guint8 *huella, const char *busqueda, gint64 antes, int n,
                       Al_Leer_Fila cada, void *datos)
{
    // NULL means the read failed; an empty list means there is nothing to show. The caller owns
    // the list, and `cada` sees it growing while the statement is still running.
    GPtrArray *lineas = g_ptr_array_new_with_free_func(Liberar_Linea);
    gint64 sala = Numero_Sala(db, huella);
    if (sala < 0) {
        Liberar_Lineas(lineas);
        return NULL;
    }
    char *fts = Consulta_Fts(busqueda);
    int todas = busqueda == NULL || *busqueda == '\0';
    // A search with text but no usable word gives an empty page, not the whole room as an empty
    // search does. A room without a number has no lines either.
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
        // The bound is exclusive: passing the id of the oldest line of one page gives the page
        // before it. With 0 or less the page starts at the newest line.
        sqlite3_bind_int64(consulta, 2, antes > 0 ? antes : G_MAXINT64);
        sqlite3_bind_int(consulta, 3, n);
        // Only the MATCH statement has a fourth parameter. It is bound without a copy, so `fts`
        // must live until the statement is finalized.
        if (!todas)
            sqlite3_bind_text(consulta, 4, fts, -1, SQLITE_STATIC);
        r = Leer_Filas(consulta, lineas, cada, datos);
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

// Turns what the user typed into an FTS5 expression in which every word must appear: `hola mun*`
// becomes `"hola" AND "mun"*`. The quotes make words such as OR or NEAR plain text instead of
// operators. The result is empty when no word has a letter or digit, and the caller frees it.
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
        // All the trailing asterisks go, so `mun**` asks for the same as `mun*`; one inside a word
        // stays as part of it.
        while (fin > inicio && fin[-1] == '*') {
            fin--;
            prefijo = 1;
        }
        if (!con_letra)
            continue;  // nothing the index holds: punctuation alone is never a word of it
        // The index keeps prefixes of 2 and 3 characters: a shorter one would walk every word
        // that starts with it, so it is searched as a whole word. What counts is the last word
        // the index makes of it ("o'r*" ends in "r").
        if (prefijo) {
            // Counts back from the end to the first character that is neither letter nor digit,
            // and stops at two, which is enough to decide. For `o'r*` it counts the r, meets the
            // apostrophe and ends at 1, so the word is searched whole; `mun*` reaches 2 and stays
            // a prefix.
            int letras = 0;
            for (const char *c = fin; c > inicio && letras < 2;) {
                c = g_utf8_prev_char(c);
                if (!g_unichar_isalnum(g_utf8_get_char(c)))
                    break;
                letras++;
            }
            prefijo = letras >= 2;
        }
        if (consulta->len > 0)
            g_string_append(consulta, " AND ");
        g_string_append_c(consulta, '"');
        // A quote inside the word is doubled, as FTS5 strings require: `di"a` becomes `"di""a"`.
        // Going byte by byte does not split characters, since no byte of a multibyte UTF-8
        // character equals an ASCII quote.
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

void Invertir(GPtrArray *lineas)
{
    // Swaps the pointers in place, so no line is freed or copied; with an odd count the middle one
    // stays where it is.
    for (guint i = 0; i < lineas->len / 2; i++) {
        gpointer x = lineas->pdata[i];
        lineas->pdata[i] = lineas->pdata[lineas->len - 1 - i];
        lineas->pdata[lineas->len - 1 - i] = x;
    }
}

gint64 Ultima_Secuencia(sqlite3 *db, gint64 sala, const guint8 *autor)
{
    sqlite3_stmt *consulta;
    if (sqlite3_prepare_v2(db, "SELECT max(secuencia) FROM lineas WHERE sala = ? AND autor = ?", -1, &consulta,
                           NULL) != SQLITE_OK)
        return -1;
    sqlite3_bind_int64(consulta, 1, sala);
    sqlite3_bind_blob(consulta, 2, autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
    // max() over no rows still gives one row, holding NULL, which reads as 0: no numbered line of
    // this author in the room. -1 is kept for a failure.
    gint64 ultima = sqlite3_step(consulta) == SQLITE_ROW ? sqlite3_column_int64(consulta, 0) : -1;
    sqlite3_finalize(consulta);
    return ultima;
}


GPtrArray *Lineas_Recientes(sqlite3 *db, gint64 sala, gint64 desde, int n)
{
    // Sorted newest first so that the limit keeps the latest lines, then reversed for the caller.
    // With author times 1 to 5 and `n` 3, the query gives 5, 4, 3 and the list returned is 3, 4,
    // 5.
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

// ---- On the worker's connection ----

int Escribir_Lineas(Estado_Trabajo *t, GPtrArray *pendientes, int *r)
{
    // Writes the run of line orders at the front of `pendientes` in one transaction and returns
    // how many it took; with two lines, a deletion and another line it returns 2, so the order of
    // lines and deletions is kept. On -1 none of them went in and `r` has the code. The orders
    // stay in the list, not freed.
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
        // A statement that has been stepped must be reset before it takes new values. The reset
        // keeps the old bindings, which is why a line without an author binds NULL to columns 7 to
        // 9: otherwise it would carry the identity of the line before.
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
        // The loop goes on only with SQLITE_OK. A duplicate left out by OR IGNORE also ends in
        // SQLITE_DONE, so it counts as handled in `n`.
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

int Borrar_Sala(Estado_Trabajo *t, const guint8 *huella)
{
    // Must be called with no transaction open, since VACUUM refuses to run inside one. The room's
    // row in `salas` stays, so a remembered number is still good. The delete trigger takes the
    // lines out of the search index, and the result code speaks for the DELETE alone.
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
    // The order matters: optimize first merges the index, dropping the entries of deleted lines,
    // then VACUUM rebuilds the file without its free pages. In WAL mode that rebuild goes through
    // the journal, so the checkpoint that empties it comes last.
    Ejecutar(db, "VACUUM");
    Ejecutar(db, "PRAGMA wal_checkpoint(TRUNCATE)");
    return SQLITE_OK;
}

// ---- Main thread ----

void Cerrar_Lectura()
{
    // sqlite3_close accepts NULL, so this can be called with nothing open.
    sqlite3_close(lectura);
    lectura = NULL;
    generacion_lectura = 0;
}

// A line stamped now and put in display form, not yet queued.
static Pedido *Nueva_Linea(const char *llave, const char *nick, const char *texto, int propia, int cifrada)
{
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = PEDIDO_LINEA;
    // Copied, because Sala_De returns a buffer that the next different key overwrites.
    memcpy(p->sala, Sala_De(llave), TAM_HUELLA);
    // Stamped when the line is handed over, so time spent in the queue does not change it.
    p->momento = g_get_real_time();
    p->propia = propia != 0;
    p->cifrada = cifrada != 0;
    p->nick = Nombre_Visible(nick);
    p->texto = Texto_Visible(texto);
    return p;
}

void Guardar_Linea(const char *llave, const char *nick, const char *texto, int propia, int cifrada)
{
    if (Almacen_Abierto() == NULL)
        return;
    Encolar(Nueva_Linea(llave, nick, texto, propia, cifrada));
}

void Guardar_Linea_Identificada(const char *llave, const char *nick, const char *texto, int propia, int cifrada,
                                const guint8 autor[LONG_AUTOR_HISTORIAL], guint64 secuencia, gint64 momento_autor)
{
    if (Almacen_Abierto() == NULL)
        return;
    Pedido *p = Nueva_Linea(llave, nick, texto, propia, cifrada);
    // SQLite's integers are signed 64-bit, so a number above G_MAXINT64 would be stored as
    // negative. Such a number, or 0, leaves the line without an identity: it is still saved, but
    // not checked for duplicates.
    if (secuencia > 0 && secuencia <= (guint64)G_MAXINT64) {
        p->con_autor = 1;
        memcpy(p->autor, autor, LONG_AUTOR_HISTORIAL);
        p->secuencia = secuencia;
        p->momento_autor = momento_autor;
    }
    Encolar(p);
}

void Borrar_Historial(const char *llave)
{
    if (Almacen_Abierto() == NULL)
        return;
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = PEDIDO_BORRAR;
    memcpy(p->sala, Sala_De(llave), TAM_HUELLA);
    // The deletion goes through the same queue as the lines, behind those already queued and ahead
    // of those saved later.
    Encolar(p);
}

constexpr gint64 US_MAX_LECTURA = 40 * US_MS;  // a search never holds the main loop longer

static int Pasado_Plazo(void *plazo) { return g_get_monotonic_time() > *(gint64 *)plazo; }

GPtrArray *Buscar_Historial(const char *llave, const char *busqueda, gint64 antes, int n)
{
    Almacen *almacen = Almacen_Abierto();
    if (almacen == NULL)
        return NULL;
    // `generacion` is shared with the worker, so it is read under the lock; the rest works on this
    // copy.
    g_mutex_lock(&almacen->cerrojo);
    int generacion = almacen->generacion;
    g_mutex_unlock(&almacen->cerrojo);
    if (generacion == 0)
        return NULL;  // not opened yet
    if (lectura != NULL && generacion != generacion_lectura)
        Cerrar_Lectura();  // the file may have been set aside and made anew
    if (lectura == NULL) {
        // SQLite usually hands back a connection even when opening fails, so the failure path
        // closes it too.
        if (sqlite3_open_v2(almacen->ruta, &lectura, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
            Cerrar_Lectura();
            return NULL;
        }
        generacion_lectura = generacion;
        // With no waiting, a locked file makes the search fail at once instead of stopping the
        // main loop.
        sqlite3_busy_timeout(lectura, 0);
    }
    static gint64 plazo;
    plazo = g_get_monotonic_time() + US_MAX_LECTURA;
    // Called about every 1000 steps of SQLite's virtual machine; once the deadline has passed it
    // returns 1 and the read is interrupted. Leer_Pagina then gives the rows found so far, or NULL
    // if there were none, so a page with fewer than `n` lines need not be the last.
    sqlite3_progress_handler(lectura, 1000, Pasado_Plazo, &plazo);
    GPtrArray *lineas = Leer_Pagina(lectura, Sala_De(llave), busqueda, antes, n);
    sqlite3_progress_handler(lectura, 0, NULL, NULL);
    return lineas;
}
