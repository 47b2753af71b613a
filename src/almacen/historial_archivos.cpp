/*
 * Keeps each room's file-transfer state in SQLite: offers seen, own offers, takings and the blocks
 * held of each. The public calls at the end run on the main thread; they copy or reference their
 * arguments into a Pedido and queue it, touching no table themselves. The functions before them
 * run on the worker's connection, where each order, or each run of block marks, becomes one
 * transaction that commits whole or rolls back. A read comes back as an Archivos_Historial, which
 * owns its records. Tables are keyed by the room's number, so an operation looks that up first,
 * and a room without one simply has nothing to read or delete.
 */
#include "historial_archivos.hpp"

#include <cstring>

#include "historial_archivos_interno.hpp"

// ---- On the worker's connection ----

int Es_Escritura_Archivos(int tipo)
{
    // Block marks are not in this list although they write too: Escribir_Marcas batches them,
    // while these types go one by one through Escribir_Archivos.
    return tipo == PEDIDO_OFERTA || tipo == PEDIDO_PROPIA || tipo == PEDIDO_TOMA || tipo == PEDIDO_BORRAR_OFERTA;
}

// Binds with SQLITE_STATIC, so SQLite keeps the pointer and makes no copy: the GBytes must stay
// alive until the statement is finalized. The order being written holds the reference meanwhile.
static void Ligar_Bytes(sqlite3_stmt *orden, int columna, GBytes *bytes)
{
    gsize largo = 0;
    const void *datos = bytes != NULL ? g_bytes_get_data(bytes, &largo) : NULL;
    // A zero-length blob, never NULL: the columns take no NULL.
    sqlite3_bind_blob64(orden, columna, datos != NULL ? datos : "", largo, SQLITE_STATIC);
}

// Runs `sql` with the room as ?1 and the offer as ?2, the rest bound by the caller first when
// `preparar` is given: SQLITE_OK or the failure.
static int Ejecutar_Sobre_Oferta(sqlite3 *db, const char *sql, gint64 sala, const Pedido *p,
                                 void (*preparar)(sqlite3_stmt *, const Pedido *) = NULL)
{
    // Meant for statements that return no rows, so a single step runs them to the end and
    // SQLITE_DONE is the success. ?1 and ?2 are bound here before `preparar` runs, which therefore
    // numbers its own parameters from 3.
    sqlite3_stmt *orden;
    int r = sqlite3_prepare_v2(db, sql, -1, &orden, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_int64(orden, 1, sala);
    sqlite3_bind_blob(orden, 2, p->oferta, LONG_OFERTA_HISTORIAL, SQLITE_STATIC);
    if (preparar != NULL)
        preparar(orden, p);
    r = sqlite3_step(orden);
    sqlite3_finalize(orden);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// The count runs over all rooms together and a purge covers only the room of the save that reaches
// it. A room may thus hold more than MAX_OFERTAS_VISTAS for a while, until its own purge or its
// next read.
constexpr int CADA_CUANTAS_PURGAR = 64;

// The room's seen offers neither own nor taken, dropped past OFERTA_VIGENTE from their receipt
// and beyond the MAX_OFERTAS_VISTAS latest received.
static int Purgar_Ofertas(sqlite3 *db, gint64 sala)
{
    // `sueltas` is the room's seen offers with no row in `tomas` or `ofertas_propias`; only those
    // can be deleted. The UNION joins two reasons to go: too old, or past the newest ?3. LIMIT -1
    // means no limit, so OFFSET skips the newest ones and yields the rest: with 2003 loose offers,
    // the 3 received earliest are deleted even if still fresh.
    sqlite3_stmt *orden;
    static const char SQL[] =
        "WITH sueltas AS (SELECT v.rowid AS fila, v.recibida FROM ofertas_vistas v WHERE v.sala = ?1"
        " AND NOT EXISTS (SELECT 1 FROM tomas t WHERE t.sala = ?1 AND t.oferta = v.oferta)"
        " AND NOT EXISTS (SELECT 1 FROM ofertas_propias p WHERE p.sala = ?1 AND p.oferta = v.oferta))"
        " DELETE FROM ofertas_vistas WHERE rowid IN (SELECT fila FROM sueltas WHERE recibida < ?2 UNION"
        " SELECT fila FROM (SELECT fila FROM sueltas ORDER BY recibida DESC LIMIT -1 OFFSET ?3))";
    int r = sqlite3_prepare_v2(db, SQL, -1, &orden, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_int64(orden, 1, sala);
    // Wall-clock time, because `recibida` is stored in UTC microseconds and has to compare across
    // restarts. The comparison is strict, so an offer exactly OFERTA_VIGENTE old stays.
    sqlite3_bind_int64(orden, 2, g_get_real_time() - OFERTA_VIGENTE);
    sqlite3_bind_int(orden, 3, MAX_OFERTAS_VISTAS);
    r = sqlite3_step(orden);
    sqlite3_finalize(orden);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// Parameter numbers here and in the two functions below must match the VALUES list of the
// statement each is passed with in Escribir_Pedido.
static void Preparar_Vista(sqlite3_stmt *orden, const Pedido *p)
{
    sqlite3_bind_blob(orden, 3, p->autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
    sqlite3_bind_int64(orden, 4, p->momento);
    Ligar_Bytes(orden, 5, p->contenido);
}

static void Preparar_Propia(sqlite3_stmt *orden, const Pedido *p)
{
    Ligar_Bytes(orden, 3, p->contenido);
    Ligar_Bytes(orden, 4, p->contenido_2);
}

static void Preparar_Toma(sqlite3_stmt *orden, const Pedido *p)
{
    sqlite3_bind_text(orden, 3, p->texto, -1, SQLITE_STATIC);
    sqlite3_bind_int(orden, 4, p->estado);
    Ligar_Bytes(orden, 5, p->contenido);
}

// The statements of one order, in the transaction the caller opened.
static int Escribir_Pedido(Estado_Trabajo *t, const Pedido *p)
{
    int r = SQLITE_OK;
    if (p->tipo == PEDIDO_BORRAR_OFERTA) {
        // Deleting only looks the room up and never creates it: 0 means the room is not on the
        // file, so there is nothing to delete and that counts as success. A negative number is a
        // failure, whose code is read from the connection.
        gint64 sala = Numero_Sala(t->db, p->sala);
        if (sala <= 0)
            return sala == 0 ? SQLITE_OK : sqlite3_errcode(t->db);
        if (p->que & ARCHIVOS_VISTA)
            r = Ejecutar_Sobre_Oferta(t->db, "DELETE FROM ofertas_vistas WHERE sala = ?1 AND oferta = ?2", sala, p);
        if (r == SQLITE_OK && (p->que & ARCHIVOS_PROPIA))
            r = Ejecutar_Sobre_Oferta(t->db, "DELETE FROM ofertas_propias WHERE sala = ?1 AND oferta = ?2", sala, p);
        if (r == SQLITE_OK && (p->que & ARCHIVOS_TOMA))
            r = Ejecutar_Sobre_Oferta(t->db, "DELETE FROM tomas WHERE sala = ?1 AND oferta = ?2", sala, p);
        // The blocks must go along with the taking. If they stayed, taking the same offer again
        // would find the old row, the INSERT OR IGNORE below would keep it, and blocks from the
        // deleted taking would count as held.
        if (r == SQLITE_OK && (p->que & ARCHIVOS_TOMA))
            r = Ejecutar_Sobre_Oferta(t->db, "DELETE FROM bloques_tomados WHERE sala = ?1 AND oferta = ?2", sala, p);
        return r;
    }
    // Unlike a deletion, a save may add the room within this transaction, which is why a rollback
    // has to forget the cached room number.
    gint64 sala = Sala_Para_Escribir(t, p->sala, &r);
    if (sala < 0)
        return r;
    if (p->tipo == PEDIDO_OFERTA) {
        r = Ejecutar_Sobre_Oferta(t->db,
                                  "INSERT INTO ofertas_vistas(sala, oferta, autor, recibida, anuncio)"
                                  " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(sala, oferta) DO UPDATE SET"
                                  " autor = excluded.autor, anuncio = excluded.anuncio,"
                                  " recibida = min(recibida, excluded.recibida)",
                                  sala, p, Preparar_Vista);
        // Purged every so many: a read purges first anyway, and a sort of the room's offers on each
        // one saved made a burst of them cost the square of its length.
        static int guardadas;  // the worker's alone
        // The counter moves only when the insert worked, since && stops before it otherwise. Saves
        // 1 to 63 purge nothing; the 64th purges its room, and a failure of that purge fails the
        // whole order, insert included.
        return r == SQLITE_OK && ++guardadas % CADA_CUANTAS_PURGAR == 0 ? Purgar_Ofertas(t->db, sala) : r;
    }
    if (p->tipo == PEDIDO_PROPIA)
        return Ejecutar_Sobre_Oferta(t->db,
                                     "INSERT OR REPLACE INTO ofertas_propias(sala, oferta, manifiesto, origen)"
                                     " VALUES (?1, ?2, ?3, ?4)",
                                     sala, p, Preparar_Propia);
    // Any type not handled above ends here and is written as a taking, so callers must pass only
    // what Es_Escritura_Archivos accepts.
    r = Ejecutar_Sobre_Oferta(t->db,
                              "INSERT INTO tomas(sala, oferta, destino, estado, datos) VALUES (?1, ?2, ?3, ?4, ?5)"
                              " ON CONFLICT(sala, oferta) DO UPDATE SET destino = excluded.destino,"
                              " estado = excluded.estado, datos = excluded.datos",
                              sala, p, Preparar_Toma);
    // Gives a new taking its empty bitmap and leaves an existing one alone, so changing
    // destination or state loses no blocks. The row has to exist before any mark arrives:
    // Unir_Bits only updates, and drops marks for an offer without one.
    if (r == SQLITE_OK)
        r = Ejecutar_Sobre_Oferta(t->db,
                                  "INSERT OR IGNORE INTO bloques_tomados(sala, oferta, bits) VALUES (?1, ?2, x'')",
                                  sala, p);
    return r;
}

int Escribir_Archivos(Estado_Trabajo *t, const Pedido *p)
{
    // IMMEDIATE takes the write lock at the start, so a busy file fails here, before any statement
    // has run, and there is nothing to roll back.
    int r = sqlite3_exec(t->db, "BEGIN IMMEDIATE", NULL, NULL, NULL);
    if (r != SQLITE_OK)
        return r;
    r = Escribir_Pedido(t, p);
    if (r == SQLITE_OK)
        r = sqlite3_exec(t->db, "COMMIT", NULL, NULL, NULL);
    // Reached by a failed COMMIT as well, which can leave the transaction open; without the
    // ROLLBACK the next BEGIN on this connection would fail.
    if (r != SQLITE_OK) {
        Ejecutar(t->db, "ROLLBACK");
        t->sala_cache_id = 0;  // a room made in the transaction is gone with it
    }
    return r;
}

int Marcas_Esperan(GPtrArray *pendientes, gint64 ahora)
{
    // Deadlines are checked one by one, and a single due mark releases the whole run, as
    // Escribir_Marcas takes them all. With marks due at 100 ms and 180 ms, both wait at 99 and
    // both go at 100. An empty queue gives 0.
    guint n = 0;
    for (; n < pendientes->len; n++) {
        const Pedido *p = (const Pedido *)pendientes->pdata[n];
        if (p->tipo != PEDIDO_MARCA)
            return 0;  // it goes in after them: they go now
        if (ahora >= p->plazo)
            return 0;
    }
    return n > 0;
}

// The marks of one offer in a run of them: the bits they set.
struct Grupo_Marcas {
    // Borrowed from the first order of the group, not copied: the orders must outlive the group.
    const guint8 *sala, *oferta;
    guint8 bits[MAX_BLOQUES_HISTORIAL / 8];
    guint32 largo;  // bytes of `bits` in use
};

// Sets `nuevos` (of `largo` bytes) in the offer's bitmap on the file; an offer not taken (deleted
// before the marks) takes none. SQLITE_OK or the failure.
static int Unir_Bits(sqlite3 *db, const Grupo_Marcas *g)
{
    // The file's bitmap is read, OR-ed with the group's and written back; the caller's transaction
    // keeps the two steps together.
    gint64 sala = Numero_Sala(db, g->sala);
    if (sala <= 0)
        return sala == 0 ? SQLITE_OK : sqlite3_errcode(db);
    sqlite3_stmt *consulta;
    int r = sqlite3_prepare_v2(db, "SELECT bits FROM bloques_tomados WHERE sala = ? AND oferta = ?", -1, &consulta,
                               NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_int64(consulta, 1, sala);
    sqlite3_bind_blob(consulta, 2, g->oferta, LONG_OFERTA_HISTORIAL, SQLITE_STATIC);
    r = sqlite3_step(consulta);
    if (r != SQLITE_ROW) {
        sqlite3_finalize(consulta);
        return r == SQLITE_DONE ? SQLITE_OK : r;
    }
    // Zeroed so that bytes beyond the stored length start with no block held. With 01 stored and a
    // mark for block 13, the group is 00 20 and the result is 01 20, two bytes long.
    guint8 bits[MAX_BLOQUES_HISTORIAL / 8] = {};
    guint32 largo = (guint32)MIN(sqlite3_column_bytes(consulta, 0), (int)sizeof bits);
    if (largo > 0)
        memcpy(bits, sqlite3_column_blob(consulta, 0), largo);
    // The column's memory goes away with the statement, so the copy above has to come before this.
    sqlite3_finalize(consulta);
    for (guint32 i = 0; i < g->largo; i++)
        bits[i] |= g->bits[i];
    // The longer of the two lengths is written, so a mark for a low block never cuts off higher
    // blocks already on the file.
    largo = MAX(largo, g->largo);
    sqlite3_stmt *poner;
    if ((r = sqlite3_prepare_v2(db, "UPDATE bloques_tomados SET bits = ? WHERE sala = ? AND oferta = ?", -1, &poner,
                                NULL)) != SQLITE_OK)
        return r;
    sqlite3_bind_blob(poner, 1, bits, (int)largo, SQLITE_STATIC);
    sqlite3_bind_int64(poner, 2, sala);
    sqlite3_bind_blob(poner, 3, g->oferta, LONG_OFERTA_HISTORIAL, SQLITE_STATIC);
    r = sqlite3_step(poner);
    sqlite3_finalize(poner);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

int Escribir_Marcas(Estado_Trabajo *t, GPtrArray *pendientes, int *r)
{
    // Marks are gathered by room and offer first, so each offer's bitmap is read and written once
    // however many blocks were marked. `pendientes` is left as it is; the count returned tells how
    // many orders at its head are done.
    GPtrArray *grupos = g_ptr_array_new_with_free_func(g_free);
    guint n = 0;
    for (; n < pendientes->len; n++) {
        const Pedido *p = (const Pedido *)pendientes->pdata[n];
        if (p->tipo != PEDIDO_MARCA)
            break;
        Grupo_Marcas *g = NULL;
        for (guint i = 0; i < grupos->len && g == NULL; i++) {
            Grupo_Marcas *otro = (Grupo_Marcas *)grupos->pdata[i];
            if (memcmp(otro->sala, p->sala, TAM_HUELLA) == 0 &&
                memcmp(otro->oferta, p->oferta, LONG_OFERTA_HISTORIAL) == 0)
                g = otro;
        }
        if (g == NULL) {
            g = g_new0(Grupo_Marcas, 1);
            g->sala = p->sala;
            g->oferta = p->oferta;
            g_ptr_array_add(grupos, g);
        }
        // Block 13 sets bit 5 of byte 1 and makes `largo` 2. A repeated mark sets the same bit
        // again. The index must be below MAX_BLOQUES_HISTORIAL or this writes past `bits`;
        // Archivos_Marcar_Bloque drops larger ones before queueing.
        g->bits[p->indice / 8] |= (guint8)(1u << (p->indice % 8));
        g->largo = MAX(g->largo, p->indice / 8 + 1);
    }
    *r = sqlite3_exec(t->db, "BEGIN IMMEDIATE", NULL, NULL, NULL);
    for (guint i = 0; *r == SQLITE_OK && i < grupos->len; i++)
        *r = Unir_Bits(t->db, (const Grupo_Marcas *)grupos->pdata[i]);
    g_ptr_array_free(grupos, TRUE);
    if (*r == SQLITE_OK)
        *r = sqlite3_exec(t->db, "COMMIT", NULL, NULL, NULL);
    // No mark goes through Sala_Para_Escribir, so the cached room number needs no reset here,
    // unlike in Escribir_Archivos.
    if (*r != SQLITE_OK) {
        Ejecutar(t->db, "ROLLBACK");
        return -1;
    }
    return (int)n;
}

// Copies the column, whose memory lasts only until the next step or finalize. An empty column
// gives an empty GBytes rather than NULL, so records always carry a GBytes.
static GBytes *Columna_Bytes(sqlite3_stmt *consulta, int columna)
{
    return g_bytes_new(sqlite3_column_blob(consulta, columna), (gsize)sqlite3_column_bytes(consulta, columna));
}

// 1 when the row's column `columna` is an offer id, copied to `oferta`.
static int Columna_Oferta(sqlite3_stmt *consulta, int columna, guint8 *oferta)
{
    // The length is checked before copying into the fixed-size array; a row whose id has another
    // size is left out of the result instead of failing the read.
    if (sqlite3_column_bytes(consulta, columna) != LONG_OFERTA_HISTORIAL)
        return 0;
    memcpy(oferta, sqlite3_column_blob(consulta, columna), LONG_OFERTA_HISTORIAL);
    return 1;
}

static void Liberar_Vista(gpointer dato)
{
    Oferta_Vista_Historial *v = (Oferta_Vista_Historial *)dato;
    g_bytes_unref(v->anuncio);
    g_free(v);
}

static void Liberar_Propia(gpointer dato)
{
    Oferta_Propia_Historial *p = (Oferta_Propia_Historial *)dato;
    g_bytes_unref(p->manifiesto);
    g_bytes_unref(p->origen);
    g_free(p);
}

static void Liberar_Toma(gpointer dato)
{
    Toma_Historial *t = (Toma_Historial *)dato;
    g_free(t->destino);
    g_bytes_unref(t->datos);
    g_bytes_unref(t->bloques);
    g_free(t);
}

// All three arrays exist even when there is nothing in them, so a reader can walk them without
// checks and Liberar_Archivos can release them unconditionally. Each array frees its own records.
Archivos_Historial *Archivos_Vacios()
{
    Archivos_Historial *archivos = g_new0(Archivos_Historial, 1);
    archivos->vistas = g_ptr_array_new_with_free_func(Liberar_Vista);
    archivos->propias = g_ptr_array_new_with_free_func(Liberar_Propia);
    archivos->tomas = g_ptr_array_new_with_free_func(Liberar_Toma);
    return archivos;
}

void Liberar_Archivos(Archivos_Historial *archivos)
{
    g_ptr_array_unref(archivos->vistas);
    g_ptr_array_unref(archivos->propias);
    g_ptr_array_unref(archivos->tomas);
    g_free(archivos);
}

// The rows `sql` gives for room `sala`, each made a record by `fila` (NULL: a row left out) and put
// in `registros`. SQLITE_OK or the failure.
static int Leer_Registros(sqlite3 *db, const char *sql, gint64 sala, gpointer (*fila)(sqlite3_stmt *),
                          GPtrArray *registros)
{
    sqlite3_stmt *consulta;
    int r = sqlite3_prepare_v2(db, sql, -1, &consulta, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_int64(consulta, 1, sala);
    // On a failure midway the records already added stay in `registros`; Leer_Archivos discards
    // the whole result then.
    while ((r = sqlite3_step(consulta)) == SQLITE_ROW)
        if (gpointer registro = fila(consulta))
            g_ptr_array_add(registros, registro);
    sqlite3_finalize(consulta);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

static gpointer Fila_Vista(sqlite3_stmt *c)
{
    Oferta_Vista_Historial v = {};
    // Both lengths are checked before anything is allocated, so leaving the row out has nothing to
    // free.
    if (!Columna_Oferta(c, 0, v.oferta) || sqlite3_column_bytes(c, 1) != LONG_AUTOR_HISTORIAL)
        return NULL;
    memcpy(v.autor, sqlite3_column_blob(c, 1), LONG_AUTOR_HISTORIAL);
    v.recibida = sqlite3_column_int64(c, 2);
    v.anuncio = Columna_Bytes(c, 3);
    // The struct is built on the stack and duplicated byte by byte: the reference in `anuncio`
    // passes to the copy, which Liberar_Vista later releases. The other two row functions do the
    // same.
    return g_memdup2(&v, sizeof v);
}

static gpointer Fila_Propia(sqlite3_stmt *c)
{
    Oferta_Propia_Historial p = {};
    if (!Columna_Oferta(c, 0, p.oferta))
        return NULL;
    p.manifiesto = Columna_Bytes(c, 1);
    p.origen = Columna_Bytes(c, 2);
    return g_memdup2(&p, sizeof p);
}

static gpointer Fila_Toma(sqlite3_stmt *c)
{
    Toma_Historial t = {};
    if (!Columna_Oferta(c, 0, t.oferta))
        return NULL;
    t.destino = g_strdup((const char *)sqlite3_column_text(c, 1));
    if (t.destino == NULL)
        t.destino = g_strdup("");
    t.estado = sqlite3_column_int(c, 2);
    t.datos = Columna_Bytes(c, 3);
    // Held to the size of a full bitmap, 65536 / 8 = 8192 bytes, whatever the file has. A taking
    // without a blocks row arrives here as an empty blob through the ifnull in the query.
    t.bloques = g_bytes_new(sqlite3_column_blob(c, 4),
                            (gsize)MIN(sqlite3_column_bytes(c, 4), (int)(MAX_BLOQUES_HISTORIAL / 8)));
    return g_memdup2(&t, sizeof t);
}

Archivos_Historial *Leer_Archivos(Estado_Trabajo *t, const Pedido *p, int *r)
{
    // A write transaction although this is a read, because the purge deletes rows. It also makes
    // the three queries see the same state of the file.
    if ((*r = sqlite3_exec(t->db, "BEGIN IMMEDIATE", NULL, NULL, NULL)) != SQLITE_OK)
        return NULL;
    Archivos_Historial *archivos = Archivos_Vacios();
    gint64 sala = Numero_Sala(t->db, p->sala);
    *r = sala < 0 ? sqlite3_errcode(t->db) : SQLITE_OK;
    // A room not on the file skips the queries, and the caller gets empty arrays with SQLITE_OK,
    // not NULL.
    if (sala > 0) {
        *r = Purgar_Ofertas(t->db, sala);
        if (*r == SQLITE_OK)
            *r = Leer_Registros(t->db,
                                "SELECT oferta, autor, recibida, anuncio FROM ofertas_vistas WHERE sala = ?"
                                " ORDER BY recibida, oferta",
                                sala, Fila_Vista, archivos->vistas);
        if (*r == SQLITE_OK)
            *r = Leer_Registros(t->db,
                                "SELECT oferta, manifiesto, origen FROM ofertas_propias WHERE sala = ? ORDER BY oferta",
                                sala, Fila_Propia, archivos->propias);
        if (*r == SQLITE_OK)
            *r = Leer_Registros(t->db,
                                "SELECT t.oferta, t.destino, t.estado, t.datos, ifnull(b.bits, x'') FROM tomas t"
                                " LEFT JOIN bloques_tomados b ON b.sala = t.sala AND b.oferta = t.oferta"
                                " WHERE t.sala = ? ORDER BY t.oferta",
                                sala, Fila_Toma, archivos->tomas);
    }
    if (*r == SQLITE_OK)
        *r = sqlite3_exec(t->db, "COMMIT", NULL, NULL, NULL);
    // A failure at any point, the purge and the COMMIT included, gives no partial result: what was
    // read is freed and `r` keeps the code.
    if (*r != SQLITE_OK) {
        Ejecutar(t->db, "ROLLBACK");
        Liberar_Archivos(archivos);
        return NULL;
    }
    return archivos;
}

// ---- Main thread ----

static Pedido *Nuevo_Pedido(int tipo, const char *llave, const guint8 *oferta)
{
    // Starts zeroed, so fields that a type of order does not use stay 0 or NULL. The room and
    // offer are copied, so the caller's buffers need not outlive the call.
    Pedido *p = g_new0(Pedido, 1);
    p->tipo = tipo;
    memcpy(p->sala, Sala_De(llave), TAM_HUELLA);
    if (oferta != NULL)
        memcpy(p->oferta, oferta, LONG_OFERTA_HISTORIAL);
    return p;
}

// A NULL is let through; Ligar_Bytes later stores it as an empty blob.
static GBytes *Referencia(GBytes *bytes) { return bytes != NULL ? g_bytes_ref(bytes) : NULL; }

void Archivos_Guardar_Oferta(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL],
                             const guint8 autor[LONG_AUTOR_HISTORIAL], gint64 recibida, GBytes *anuncio)
{
    if (Almacen_Abierto() == NULL)
        return;
    Pedido *p = Nuevo_Pedido(PEDIDO_OFERTA, llave, oferta);
    memcpy(p->autor, autor, LONG_AUTOR_HISTORIAL);
    p->momento = recibida;
    p->contenido = Referencia(anuncio);
    Encolar(p);
}

void Archivos_Guardar_Propia(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], GBytes *manifiesto,
                             GBytes *origen)
{
    if (Almacen_Abierto() == NULL)
        return;
    Pedido *p = Nuevo_Pedido(PEDIDO_PROPIA, llave, oferta);
    p->contenido = Referencia(manifiesto);
    p->contenido_2 = Referencia(origen);
    Encolar(p);
}

void Archivos_Guardar_Toma(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], const char *destino,
                           int estado, GBytes *datos)
{
    if (Almacen_Abierto() == NULL)
        return;
    Pedido *p = Nuevo_Pedido(PEDIDO_TOMA, llave, oferta);
    // A missing destination becomes an empty string, as binding a NULL text would store an SQL
    // NULL.
    p->texto = g_strdup(destino != NULL ? destino : "");
    p->estado = estado;
    p->contenido = Referencia(datos);
    Encolar(p);
}

void Archivos_Marcar_Bloque(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], guint32 indice)
{
    // The last block accepted is 65535, which is bit 7 of byte 8191, the last one in the bitmap.
    if (Almacen_Abierto() == NULL || indice >= MAX_BLOQUES_HISTORIAL)
        return;
    Pedido *p = Nuevo_Pedido(PEDIDO_MARCA, llave, oferta);
    p->indice = indice;
    // Monotonic time, the clock Marcas_Esperan is given, so a change of the system's date neither
    // holds marks back nor hurries them.
    p->plazo = g_get_monotonic_time() + MS_AGRUPAR_MARCAS * US_MS;
    Encolar(p);
}

void Archivos_Borrar(const char *llave, const guint8 oferta[LONG_OFERTA_HISTORIAL], int que)
{
    // With none of the known bits set there is nothing to queue. The bits combine: 5 deletes the
    // seen announcement and the taking with its blocks, and leaves an own offer in place.
    if (Almacen_Abierto() == NULL || (que & ARCHIVOS_TODO) == 0)
        return;
    Pedido *p = Nuevo_Pedido(PEDIDO_BORRAR_OFERTA, llave, oferta);
    p->que = que;
    Encolar(p);
}

// Carries the callback and its data to the idle source, which frees it after its single run.
struct Lectura_Sin_Historial {
    Al_Leer_Archivos al_leer;
    gpointer datos;
};

// With the history off: nothing, on the main loop as a read would come.
static gboolean Leer_Sin_Historial(gpointer dato)
{
    Lectura_Sin_Historial *lectura = (Lectura_Sin_Historial *)dato;
    Archivos_Historial *archivos = Archivos_Vacios();
    lectura->al_leer(archivos, lectura->datos);
    // The records go as soon as the callback returns, so a callback that keeps any of them must
    // take its own reference or copy.
    Liberar_Archivos(archivos);
    g_free(lectura);
    return G_SOURCE_REMOVE;
}

void Archivos_Leer(const char *llave, Al_Leer_Archivos al_leer, gpointer datos)
{
    if (al_leer == NULL)
        return;
    // Answered through an idle source and not directly, so the callback never runs inside this
    // call, whether the history is on or off.
    if (Almacen_Abierto() == NULL) {
        Lectura_Sin_Historial *lectura = g_new0(Lectura_Sin_Historial, 1);
        lectura->al_leer = al_leer;
        lectura->datos = datos;
        g_idle_add(Leer_Sin_Historial, lectura);
        return;
    }
    // No offer is given because a read covers the whole room. Being queued like the writes, it
    // sees those queued before it.
    Pedido *p = Nuevo_Pedido(PEDIDO_ARCHIVOS, llave, NULL);
    p->al_archivos = al_leer;
    p->datos_archivos = datos;
    Encolar(p);
}
