/*
 * Keeps a room's members in an SQLite table, keyed by room and address as the statements use them.
 * On the calling side a change is packed into a Pedido and queued; the worker later hands that
 * order to Escribir_Miembro, which writes it on the file it holds. Remembering and forgetting
 * share one kind of order, told apart by `olvidar`. Reading goes straight to the database handle
 * it is given.
 */
#include "historial_miembros.hpp"

#include <cstring>

#include "historial_comun_interno.hpp"
#include "historial_miembros_interno.hpp"

// A failed prepare gives an empty array, not NULL, so the caller sees a room without members. The
// caller owns the array.
GArray *Leer_Miembros_Guardados(sqlite3 *db, gint64 sala)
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
        // A row without an address, or whose author id has another length, is skipped: the memcpy
        // below takes exactly LONG_AUTOR_HISTORIAL bytes.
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

int Escribir_Miembro(Estado_Trabajo *t, const Pedido *p)
{
    int r = SQLITE_OK;
    gint64 sala = Sala_Para_Escribir(t, p->sala, &r);
    if (sala < 0)
        return r;
    const Miembro_Historial *m = &p->miembro;
    sqlite3_stmt *orden;
    // Three cases: remember replaces the row, forget with an address deletes that one, forget with
    // an empty address deletes the room's rows.
    const char *sql = !p->olvidar ? "INSERT OR REPLACE INTO miembros(sala, ip, autor, ultimo_enlace, apartado)"
                                    " VALUES (?1, ?2, ?3, ?4, ?5)"
                      : m->ip[0] ? "DELETE FROM miembros WHERE sala = ?1 AND ip = ?2"
                                 : "DELETE FROM miembros WHERE sala = ?1";
    if ((r = sqlite3_prepare_v2(t->db, sql, -1, &orden, NULL)) != SQLITE_OK)
        return r;
    sqlite3_bind_int64(orden, 1, sala);
    // The statement that empties the room has no ?2, so nothing is bound there.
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
    // Pruning is a side job: the change itself is already written, so a failure here is not
    // reported.
    if (sqlite3_prepare_v2(t->db, "DELETE FROM miembros WHERE sala = ? AND NOT apartado AND ultimo_enlace < ?", -1,
                           &viejos, NULL) == SQLITE_OK) {
        sqlite3_bind_int64(viejos, 1, sala);
        sqlite3_bind_int64(viejos, 2, g_get_real_time() - MIEMBRO_VIGENTE);
        sqlite3_step(viejos);
        sqlite3_finalize(viejos);
    }
    return SQLITE_OK;
}

static void Encolar_Miembro(const char *llave, const Miembro_Historial *m, int olvidar)
{
    // With the store closed the change is dropped, not kept for later.
    if (Almacen_Abierto() == NULL)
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
