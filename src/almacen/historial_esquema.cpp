#include "historial_esquema.hpp"

#include <errno.h>
#include <gnutls/crypto.h>
#include <sys/random.h>

#include <cstring>

#include "historial_comun_interno.hpp"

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
    // 4: the numbers reserved for the installation's lines, in all rooms: a start numbers above
    // them, so a line numbered but never written does not give its number to another. A file that
    // comes here with lines of its own starts with its highest number, read room by room through
    // the identities' index.
    "ALTER TABLE instalacion ADD COLUMN reservada INTEGER NOT NULL DEFAULT 0;"
    "UPDATE instalacion SET reservada = (SELECT ifnull(max(m), 0) FROM (SELECT (SELECT max(l.secuencia)"
    " FROM lineas l WHERE l.sala = s.id AND l.autor = instalacion.autor) AS m FROM salas s));",
    // 5: file transfers, by room and offer id: the offers seen (dropped a day after their receipt
    // unless own or taken), this installation's own offers, the offers taken and the blocks held of
    // each (a bitmap, a row of its own so that marking one rewrites no more than it). A file put
    // back to an earlier version by hand may hold them already.
    "CREATE TABLE IF NOT EXISTS ofertas_vistas(sala INTEGER NOT NULL REFERENCES salas(id),"
    " oferta BLOB NOT NULL, autor BLOB NOT NULL, recibida INTEGER NOT NULL, anuncio BLOB NOT NULL,"
    " PRIMARY KEY(sala, oferta));"
    "CREATE INDEX IF NOT EXISTS ofertas_vistas_por_recibida ON ofertas_vistas(sala, recibida);"
    "CREATE TABLE IF NOT EXISTS ofertas_propias(sala INTEGER NOT NULL REFERENCES salas(id),"
    " oferta BLOB NOT NULL, manifiesto BLOB NOT NULL, origen BLOB NOT NULL, PRIMARY KEY(sala, oferta));"
    "CREATE TABLE IF NOT EXISTS tomas(sala INTEGER NOT NULL REFERENCES salas(id), oferta BLOB NOT NULL,"
    " destino TEXT NOT NULL, estado INTEGER NOT NULL, datos BLOB NOT NULL, PRIMARY KEY(sala, oferta));"
    "CREATE TABLE IF NOT EXISTS bloques_tomados(sala INTEGER NOT NULL REFERENCES salas(id),"
    " oferta BLOB NOT NULL, bits BLOB NOT NULL, PRIMARY KEY(sala, oferta));",
};
constexpr int VERSION_ESQUEMA = G_N_ELEMENTS(MIGRACIONES);

// A new author id from the kernel's cryptographic source (GnuTLS's when the call is missing). Two
// installations must never draw the same one, so there is no weaker fallback.
void Sacar_Autor(guint8 *autor)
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

// Puts a newly drawn author id in the file unless it has one; `*puesto` set when it did.
static int Poner_Autor(sqlite3 *db, int *puesto)
{
    guint8 autor[LONG_AUTOR_HISTORIAL];
    Sacar_Autor(autor);
    sqlite3_stmt *poner;
    int r = sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO instalacion(id, autor) VALUES (1, ?)", -1, &poner, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_blob(poner, 1, autor, sizeof autor, SQLITE_TRANSIENT);
    r = sqlite3_step(poner);
    if (r == SQLITE_DONE && sqlite3_changes(db) > 0)
        *puesto = 1;
    sqlite3_finalize(poner);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

int Preparar(sqlite3 *db, int *posterior, int *autor_nuevo)
{
    // The version first: a later program's file is not ours to change, not even its journal mode.
    int version = 0;
    int r = Version(db, &version);
    if (r != SQLITE_OK)
        return r;
    if (version > VERSION_ESQUEMA) {
        *posterior = 1;
        return SQLITE_OK;
    }
    if ((r = sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL)) != SQLITE_OK)
        return r;
    if (version == VERSION_ESQUEMA)
        return SQLITE_OK;
    // Another copy may be migrating the same file: the version is read again under the lock.
    if ((r = sqlite3_exec(db, "BEGIN IMMEDIATE", NULL, NULL, NULL)) != SQLITE_OK)
        return r;
    if ((r = Version(db, &version)) == SQLITE_OK && version > VERSION_ESQUEMA) {
        Ejecutar(db, "ROLLBACK");
        *posterior = 1;  // a later program migrated it meanwhile
        return SQLITE_OK;
    }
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
        r = Poner_Autor(db, autor_nuevo);
    if (r == SQLITE_OK)
        r = sqlite3_exec(db, "COMMIT", NULL, NULL, NULL);
    if (r != SQLITE_OK)
        Ejecutar(db, "ROLLBACK");
    return r;
}

int Autor_Del_Fichero(sqlite3 *db, guint8 *autor, guint64 *reservada, int *nuevo)
{
    for (int intento = 0; intento < 2; intento++) {
        sqlite3_stmt *consulta;
        int r = sqlite3_prepare_v2(db, "SELECT autor, reservada FROM instalacion WHERE id = 1", -1, &consulta, NULL);
        if (r != SQLITE_OK)
            return r;
        r = sqlite3_step(consulta);
        int hallado = r == SQLITE_ROW && sqlite3_column_bytes(consulta, 0) == LONG_AUTOR_HISTORIAL;
        if (hallado) {
            memcpy(autor, sqlite3_column_blob(consulta, 0), LONG_AUTOR_HISTORIAL);
            *reservada = (guint64)MAX(sqlite3_column_int64(consulta, 1), 0);
        }
        sqlite3_finalize(consulta);
        if (hallado)
            return SQLITE_OK;
        if (r != SQLITE_ROW && r != SQLITE_DONE)
            return r;
        if (r == SQLITE_ROW)
            return SQLITE_CORRUPT;  // the table's check lets no other length in
        if ((r = Poner_Autor(db, nuevo)) != SQLITE_OK)
            return r;
    }
    return SQLITE_CORRUPT;
}

int Cambiar_Autor(sqlite3 *db, guint8 *autor)
{
    Sacar_Autor(autor);
    sqlite3_stmt *poner;
    int r = sqlite3_prepare_v2(db, "UPDATE instalacion SET autor = ?, reservada = 0 WHERE id = 1", -1, &poner, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_blob(poner, 1, autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
    r = sqlite3_step(poner);
    sqlite3_finalize(poner);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

int Escribir_Reserva(sqlite3 *db, const guint8 *autor, guint64 hasta, int devolver)
{
    sqlite3_stmt *poner;
    int r = sqlite3_prepare_v2(db,
                               devolver ? "UPDATE instalacion SET reservada = ?1 WHERE id = 1 AND autor = ?2"
                                        : "UPDATE instalacion SET reservada = max(reservada, ?1) WHERE id = 1 AND autor = ?2",
                               -1, &poner, NULL);
    if (r != SQLITE_OK)
        return r;
    sqlite3_bind_int64(poner, 1, (sqlite3_int64)MIN(hasta, (guint64)G_MAXINT64));
    sqlite3_bind_blob(poner, 2, autor, LONG_AUTOR_HISTORIAL, SQLITE_STATIC);
    r = sqlite3_step(poner);
    sqlite3_finalize(poner);
    return r == SQLITE_DONE ? SQLITE_OK : r;
}
