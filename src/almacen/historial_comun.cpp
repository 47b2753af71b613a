/*
 * Holds the open history and the small pieces its parts share: queueing orders for the worker, and
 * turning a room's key into the SHA-256 and then the number the file knows it by. The open history
 * and the last digest calculated are statics with no lock of their own. An order is counted under
 * the lock and then pushed to the queue; room numbers are looked up, or made, on whichever
 * connection the caller passes.
 */
#include "historial_comun_interno.hpp"

#include <cstring>

static Almacen *almacen;  // the open history, NULL when closed
static char llave_calculada[64];
static guint8 sala_calculada[TAM_HUELLA];

Almacen *Almacen_Abierto() { return almacen; }

void Poner_Almacen(Almacen *a) { almacen = a; }

void Liberar_Pedido(Pedido *p)
{
    g_free(p->nick);
    g_free(p->texto);
    if (p->contenido != NULL)
        g_bytes_unref(p->contenido);
    if (p->contenido_2 != NULL)
        g_bytes_unref(p->contenido_2);
    g_free(p);
}

void Encolar(Pedido *p)
{
    // Counted before the push, so an order is never in the queue without being in the count.
    g_mutex_lock(&almacen->cerrojo);
    almacen->encolados++;
    if (p->tipo == PEDIDO_MARCA)
        almacen->marcas_encoladas++;
    g_mutex_unlock(&almacen->cerrojo);
    g_async_queue_push(almacen->cola, p);
}

void Huella_Sala(const char *llave, guint8 *huella)
{
    GChecksum *suma = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(suma, (const guchar *)llave, strlen(llave));
    gsize largo = TAM_HUELLA;
    g_checksum_get_digest(suma, huella, &largo);
    g_checksum_free(suma);
}

const guint8 *Sala_De(const char *llave)
{
    // The remembered key starts empty, so an empty `llave` would match it before any digest was
    // calculated; the second test forces the calculation. A key of 64 bytes or more is remembered
    // cut short, never matches, and is hashed again at each call.
    if (strcmp(llave, llave_calculada) != 0 || llave_calculada[0] == '\0') {
        Huella_Sala(llave, sala_calculada);
        g_strlcpy(llave_calculada, llave, sizeof llave_calculada);
    }
    return sala_calculada;
}

gint64 Numero_Sala(sqlite3 *db, const guint8 *huella)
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

gint64 Sala_Para_Escribir(Estado_Trabajo *t, const guint8 *huella, int *r)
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
    // Remembered before the caller's transaction commits: whoever rolls back must set
    // `sala_cache_id` to 0, as Escribir_Lineas does.
    memcpy(t->sala_cache, huella, TAM_HUELLA);
    t->sala_cache_id = numero;
    return numero;
}

void Ejecutar(sqlite3 *db, const char *sql) { sqlite3_exec(db, sql, NULL, NULL, NULL); }
