#include <gtest/gtest.h>

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <linux/capability.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "entorno.hpp"
#include "permisos.hpp"
#include "historial.hpp"
#include "historial_busqueda.hpp"
#include "historial_lineas.hpp"
#include "historial_miembros.hpp"

static const char LLAVE_A[] = "Clave_sala_A";
static const char LLAVE_B[] = "Clave_sala_B";

struct Linea {
    std::string nick, texto;
    int propia, cifrada;
    bool operator==(const Linea &o) const
    {
        return nick == o.nick && texto == o.texto && propia == o.propia && cifrada == o.cifrada;
    }
};
static std::ostream &operator<<(std::ostream &os, const Linea &l)
{
    return os << "<" << l.nick << ">: " << l.texto << " p" << l.propia << " c" << l.cifrada;
}

// What the module hands to the main loop, gathered by the test.
static std::vector<std::vector<Linea>> anteriores_recibidas;
static std::vector<std::string> avisos;

static std::vector<Linea> A_Lineas(GPtrArray *lineas)
{
    std::vector<Linea> v;
    for (guint i = 0; i < lineas->len; i++) {
        auto *l = (Linea_Historial *)lineas->pdata[i];
        v.push_back({l->nick, l->texto, l->propia, l->cifrada});
    }
    return v;
}

static void Recibir_Anteriores(GPtrArray *lineas) { anteriores_recibidas.push_back(A_Lineas(lineas)); }
static void Recibir_Aviso(const char *texto) { avisos.push_back(texto); }

static std::string Autor(const guint8 *autor) { return std::string((const char *)autor, LONG_AUTOR_HISTORIAL); }
// An author id made of one repeated byte, told apart by it in the tests' tables.
static std::string Autor_De(char c) { return std::string(LONG_AUTOR_HISTORIAL, c); }

// A line with its identity, as the start-up read gives it.
struct Linea_Id {
    std::string nick, texto;
    int propia, cifrada;
    std::string autor;
    guint64 secuencia;
    gint64 momento_autor;
    bool operator==(const Linea_Id &o) const
    {
        return nick == o.nick && texto == o.texto && propia == o.propia && cifrada == o.cifrada && autor == o.autor &&
               secuencia == o.secuencia && momento_autor == o.momento_autor;
    }
};
static std::ostream &operator<<(std::ostream &os, const Linea_Id &l)
{
    return os << "<" << l.nick << ">: " << l.texto << " p" << l.propia << " c" << l.cifrada << " autor "
              << Hex(l.autor).substr(0, 4) << " #" << l.secuencia << " @" << l.momento_autor;
}

struct Identidad {
    std::string autor;
    guint64 ultima_secuencia;
    std::vector<Linea_Id> lineas;
    gint64 llegada;  // monotonic time it came
    int con_reserva;
    guint64 reservada;
};
static std::vector<Identidad> identidades;

static void Recibir_Identidad(const Identidad_Historial *identidad)
{
    Identidad id = {Autor(identidad->autor), identidad->ultima_secuencia, {}, g_get_monotonic_time(),
                    identidad->con_reserva, identidad->reservada};
    for (guint i = 0; i < identidad->lineas->len; i++) {
        auto *l = (Linea_Historial *)identidad->lineas->pdata[i];
        EXPECT_TRUE(l->con_autor) << l->texto;
        id.lineas.push_back({l->nick, l->texto, l->propia, l->cifrada, Autor(l->autor), l->secuencia, l->momento_autor});
    }
    identidades.push_back(id);
}

// Reservations as the worker confirms them, in order.
static std::vector<guint64> reservas;
static void Recibir_Reserva(guint64 hasta) { reservas.push_back(hasta); }

// Remembered members as the start hands them over: "ip apartado" each, in the order given.
static std::vector<std::vector<std::string>> miembros_recibidos;
static void Recibir_Miembros(const Miembro_Historial *m, int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; i++)
        v.push_back(std::string(m[i].ip) + (m[i].apartado ? " fuera" : "") + " " + Autor(m[i].autor).substr(0, 1));
    std::sort(v.begin(), v.end());
    miembros_recibidos.push_back(v);
}

static void Guardar_Con_Id(const char *llave, const char *nick, const char *texto, const std::string &autor,
                           guint64 secuencia, gint64 momento_autor, int propia = 0, int cifrada = 1)
{
    Guardar_Linea_Identificada(llave, nick, texto, propia, cifrada, (const guint8 *)autor.data(), secuencia,
                               momento_autor);
}

static const char ESQUEMA_VERSION_1[] =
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
    " INSERT INTO busqueda(busqueda, rowid, texto, nick) VALUES ('delete', old.id, old.texto, old.nick); END;"
    "PRAGMA user_version = 1;";

// A history file as the build before identities left it: its schema, WAL, and `lineas` (room's key,
// nick, text) stored in that order a minute apart.
static void Fichero_Version_1(const std::string &ruta, const std::vector<std::pair<const char *, Linea>> &lineas)
{
    std::string dir = ruta.substr(0, ruta.rfind('/'));
    ASSERT_EQ(g_mkdir_with_parents(dir.c_str(), 0700), 0);
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open(ruta.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", NULL, NULL, NULL), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, ESQUEMA_VERSION_1, NULL, NULL, NULL), SQLITE_OK) << sqlite3_errmsg(db);
    gint64 momento = g_get_real_time() - (gint64)100 * 60 * G_USEC_PER_SEC;
    for (auto &[llave, l] : lineas) {
        guint8 huella[32];
        gsize largo = sizeof huella;
        GChecksum *suma = g_checksum_new(G_CHECKSUM_SHA256);
        g_checksum_update(suma, (const guchar *)llave, strlen(llave));
        g_checksum_get_digest(suma, huella, &largo);
        g_checksum_free(suma);
        sqlite3_stmt *c;
        ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO salas(huella) VALUES (?)", -1, &c, NULL), SQLITE_OK);
        sqlite3_bind_blob(c, 1, huella, sizeof huella, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(c), SQLITE_DONE);
        sqlite3_finalize(c);
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO lineas(momento, sala, nick, propia, cifrada, texto)"
                                     " SELECT ?, id, ?, ?, ?, ? FROM salas WHERE huella = ?",
                                     -1, &c, NULL),
                  SQLITE_OK);
        sqlite3_bind_int64(c, 1, momento += 60 * G_USEC_PER_SEC);
        sqlite3_bind_text(c, 2, l.nick.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(c, 3, l.propia);
        sqlite3_bind_int(c, 4, l.cifrada);
        sqlite3_bind_text(c, 5, l.texto.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(c, 6, huella, sizeof huella, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(c), SQLITE_DONE);
        sqlite3_finalize(c);
    }
    sqlite3_close(db);
}

// 8 kB of random bytes, the same for a seed: no database.
static std::string Basura(guint32 semilla)
{
    std::string basura;
    GRand *azar = g_rand_new_with_seed(semilla);
    for (int i = 0; i < 8192; i++)
        basura += (char)g_rand_int_range(azar, 0, 256);
    g_rand_free(azar);
    return basura;
}

static int Version_Esquema(const std::string &ruta)
{
    sqlite3 *db;
    sqlite3_stmt *c;
    int version = -1;
    if (sqlite3_open_v2(ruta.c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &c, NULL) == SQLITE_OK) {
        if (sqlite3_step(c) == SQLITE_ROW)
            version = sqlite3_column_int(c, 0);
        sqlite3_finalize(c);
    }
    sqlite3_close(db);
    return version;
}

// Every test has a data directory of its own (XDG_DATA_HOME), so the database starts absent.
class Historial : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_DATA_HOME", datos.Ruta().c_str(), 1);
        anteriores_recibidas.clear();
        avisos.clear();
        identidades.clear();
        reservas.clear();
        Set_Al_Leer_Identidad(Recibir_Identidad);
        Set_Al_Reservar(Recibir_Reserva);
    }
    void TearDown() override
    {
        Terminar_Historial(2000);
        Iterar_Bucle();
        Set_Al_Leer_Identidad(NULL);
        Set_Al_Leer_Miembros(NULL);
        Set_Al_Reservar(NULL);
        unsetenv("XDG_DATA_HOME");
    }
    std::string Ruta() { return datos.Ruta() + "/parlox/historial.sqlite3"; }
    void Abrir(const char *llave = LLAVE_A)
    {
        Iniciar_Historial(llave, Recibir_Anteriores, Recibir_Aviso);
        ASSERT_TRUE(Historial_Abierto());
    }
    // Closes and opens again, as a restart would; the lines before are handed over.
    std::vector<Linea> Reiniciar(const char *llave = LLAVE_A)
    {
        Terminar_Historial(5000);
        anteriores_recibidas.clear();
        identidades.clear();
        Abrir(llave);
        EXPECT_TRUE(Esperar([] { return !anteriores_recibidas.empty(); })) << "no earlier lines handed over";
        return anteriores_recibidas.empty() ? std::vector<Linea>{} : anteriores_recibidas[0];
    }
    // Closes and opens again; what the start is given.
    Identidad Reabrir(const char *llave = LLAVE_A)
    {
        Terminar_Historial(5000);
        identidades.clear();
        Abrir(llave);
        EXPECT_TRUE(Esperar([] { return !identidades.empty(); })) << "no identity handed over";
        return identidades.empty() ? Identidad{} : identidades[0];
    }
    // The search as the window makes it: off the main loop, its rows in parts.
    std::vector<Linea> Buscar(const char *busqueda, const char *llave = LLAVE_A)
    {
        struct Resultado {
            std::vector<Linea> lineas;
            int estado = -1;
        } resultado;
        Buscar_En_Segundo_Plano(
            llave, busqueda, 0, 1000,
            [](GPtrArray *lineas, Estado_Busqueda estado, gpointer datos) {
                auto *r = (Resultado *)datos;
                EXPECT_EQ(r->estado, -1) << "a part after the last";
                for (auto &l : A_Lineas(lineas))
                    r->lineas.push_back(l);
                if (estado != BUSQUEDA_SIGUE)
                    r->estado = estado;
            },
            &resultado);
        bool acabada = Esperar([&] { return resultado.estado != -1; }, 10000);
        if (!acabada)
            Cancelar_Busqueda();  // no part may come to this frame once it is gone
        EXPECT_TRUE(acabada) << "the search never ended: " << busqueda;
        EXPECT_EQ(resultado.estado, BUSQUEDA_HECHA) << "search failed: " << busqueda;
        return resultado.lineas;
    }
    Directorio_Temporal datos;
};

TEST_F(Historial, LinesOfTheRoomComeBackAfterARestartInOrderAndPrivate)
{
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "hola", 1, 1);
    Guardar_Linea(LLAVE_B, "eva", "de otra sala", 0, 1);
    Guardar_Linea(LLAVE_A, "pepe", "qué tal", 0, 0);
    Guardar_Linea(LLAVE_A, "ana", "Estoy fuera...", 1, 0);
    gint64 antes = g_get_real_time();
    ASSERT_TRUE(Vaciar_Historial(5000));
    gint64 despues = g_get_real_time();

    std::vector<Linea> esperadas = {{"ana", "hola", 1, 1}, {"pepe", "qué tal", 0, 0}, {"ana", "Estoy fuera...", 1, 0}};
    EXPECT_EQ(Reiniciar(), esperadas);
    EXPECT_EQ(Reiniciar(LLAVE_B), (std::vector<Linea>{{"eva", "de otra sala", 0, 1}}));
    EXPECT_EQ(Reiniciar("Otra_clave_C"), std::vector<Linea>{});

    // Stamped in UTC microseconds when they were kept.
    GPtrArray *lineas = Buscar_Historial(LLAVE_B, "", 0, 10);
    ASSERT_NE(lineas, nullptr);
    ASSERT_EQ(lineas->len, 1u);
    gint64 momento = ((Linea_Historial *)lineas->pdata[0])->momento;
    EXPECT_GT(momento, antes - 10 * G_USEC_PER_SEC);
    EXPECT_LE(momento, despues);
    Liberar_Lineas(lineas);

    struct stat datos_fichero, datos_dir;
    ASSERT_EQ(stat(Ruta().c_str(), &datos_fichero), 0);
    ASSERT_EQ(stat((datos.Ruta() + "/parlox").c_str(), &datos_dir), 0);
    EXPECT_EQ(datos_fichero.st_mode & 07777, 0600u);
    EXPECT_EQ(datos_dir.st_mode & 07777, 0700u);

    // WAL, and the schema's version where the next migrations look for it.
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &db), SQLITE_OK);
    sqlite3_stmt *consulta;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &consulta, NULL), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(consulta), SQLITE_ROW);
    EXPECT_STREQ((const char *)sqlite3_column_text(consulta, 0), "wal");
    sqlite3_finalize(consulta);
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &consulta, NULL), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(consulta), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(consulta, 0), 5);
    sqlite3_finalize(consulta);
    sqlite3_close(db);
}

TEST_F(Historial, OnlyTheLastHundredAreHandedOverAndAStoppedHistoryKeepsNothing)
{
    Abrir();
    for (int i = 0; i < LINEAS_ANTERIORES + 5; i++)
        Guardar_Linea(LLAVE_A, "ana", std::to_string(i).c_str(), 1, 0);
    auto anteriores = Reiniciar();
    ASSERT_EQ(anteriores.size(), (size_t)LINEAS_ANTERIORES);
    EXPECT_EQ(anteriores.front().texto, "5");
    EXPECT_EQ(anteriores.back().texto, std::to_string(LINEAS_ANTERIORES + 4));

    Terminar_Historial(2000);
    EXPECT_FALSE(Historial_Abierto());
    Guardar_Linea(LLAVE_A, "ana", "perdida", 1, 0);
    EXPECT_EQ(Lineas_En_Espera(), 0);
    EXPECT_EQ(Reiniciar().back().texto, std::to_string(LINEAS_ANTERIORES + 4));
}

TEST_F(Historial, NothingIsWrittenUntilOpened)
{
    Guardar_Linea(LLAVE_A, "ana", "hola", 1, 0);
    Borrar_Historial(LLAVE_A);
    EXPECT_EQ(Buscar_Historial(LLAVE_A, "", 0, 10), nullptr);
    EXPECT_FALSE(g_file_test((datos.Ruta() + "/parlox").c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(Historial, SearchFoldsDiacriticsAndCaseAndTakesPrefixesAndAndedWords)
{
    Abrir();
    const char *textos[] = {
        "Nos vemos mañana a las diez",
        "La MANZANA roja",
        "(a OR b) AND \"c\" NEAR(x y) col:umna -menos ^inicio",
        "el precio es 3*4 euros",
        "camión",
        "un libro de O\"Reilly",
        "la m y la p sueltas",
    };
    for (const char *t : textos)
        Guardar_Linea(LLAVE_A, "pepe", t, 0, 0);
    Guardar_Linea(LLAVE_A, "Rocío", "sin tilde en el texto", 0, 0);
    Guardar_Linea(LLAVE_B, "eva", "mañana en otra sala", 0, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    ASSERT_TRUE(Esperar([&] { return Buscar_Historial(LLAVE_A, "", 0, 1) != nullptr; }));

    struct {
        const char *busqueda;
        std::vector<std::string> encontradas;  // texts, newest first
    } casos[] = {
        {"manana", {textos[0]}},
        {"MAÑANA", {textos[0]}},
        {"camion", {textos[4]}},
        {"man*", {textos[1], textos[0]}},
        {"MAN*", {textos[1], textos[0]}},
        {"man", {}},
        {"mañana diez", {textos[0]}},
        {"mañana roja", {}},
        {"  roja   la  ", {textos[1]}},
        {"rocio", {"sin tilde en el texto"}},  // the nick is searched too
        // What the index would read as its syntax is searched as words.
        {"(a OR b)", {textos[2]}},
        {"AND", {textos[2]}},
        {"\"c\"", {textos[2]}},
        {"NEAR(x", {textos[2]}},
        {"col:umna", {textos[2]}},
        {"-menos", {textos[2]}},
        {"^inicio", {textos[2]}},
        {"\"", {}},
        {"*", {}},
        {"( ) : ^ - + \"\" {", {}},
        {"3*4", {textos[3]}},
        {"OR", {textos[2]}},
        {"NOT roja", {}},
        // A quote inside a word is no end of the quoted word.
        {"o\"reilly", {textos[5]}},
        {"a\"OR\"b", {textos[2]}},
        // A prefix of one character is searched as a word: the index keeps prefixes of 2 and 3.
        {"m*", {textos[6]}},
        {"m* p*", {textos[6]}},
        {"ma*", {textos[1], textos[0]}},
        {"o\"re*", {textos[5]}},
        {"o\"r*", {}},
    };
    for (auto &c : casos) {
        std::vector<std::string> textos_hallados;
        for (auto &l : Buscar(c.busqueda))
            textos_hallados.push_back(l.texto);
        EXPECT_EQ(textos_hallados, c.encontradas) << "searching [" << c.busqueda << "]";
    }
    EXPECT_EQ(Buscar("mañana", LLAVE_B).size(), 1u);
}

TEST_F(Historial, PagesFollowEachOtherWithoutGapsOrRepeats)
{
    Abrir();
    const int total = 2 * LINEAS_POR_PAGINA + 7;
    for (int i = 0; i < total; i++)
        Guardar_Linea(LLAVE_A, "ana", (std::string(i % 3 == 0 ? "tres " : "") + "linea " + std::to_string(i)).c_str(),
                      1, 0);
    Guardar_Linea(LLAVE_B, "eva", "tres linea otra sala", 0, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    ASSERT_TRUE(Esperar([&] { return Buscar_Historial(LLAVE_A, "", 0, 1) != nullptr; }));

    struct {
        const char *busqueda;
        int paso;  // every line whose number is a multiple of it matches
        int paginas;
    } casos[] = {{"", 1, 3}, {"tres", 3, 1}, {"tres lin*", 3, 1}};
    for (auto &c : casos) {
        std::vector<int> numeros;
        std::vector<size_t> largos;
        gint64 antes = 0;
        for (;;) {
            GPtrArray *pagina = Buscar_Historial(LLAVE_A, c.busqueda, antes, LINEAS_POR_PAGINA);
            ASSERT_NE(pagina, nullptr);
            if (pagina->len == 0) {
                Liberar_Lineas(pagina);
                break;
            }
            largos.push_back(pagina->len);
            for (guint i = 0; i < pagina->len; i++) {
                auto *l = (Linea_Historial *)pagina->pdata[i];
                numeros.push_back(atoi(strrchr(l->texto, ' ') + 1));
                if (antes > 0) {
                    EXPECT_LT(l->id, antes);
                }
            }
            antes = ((Linea_Historial *)pagina->pdata[pagina->len - 1])->id;
            Liberar_Lineas(pagina);
        }
        std::vector<int> esperados;
        for (int i = total - 1; i >= 0; i--)
            if (i % c.paso == 0)
                esperados.push_back(i);
        EXPECT_EQ(numeros, esperados) << c.busqueda;
        EXPECT_EQ(largos.size(), (size_t)c.paginas) << c.busqueda;
    }
}

static long long Tamanho(const std::string &ruta)
{
    struct stat datos;
    return stat(ruta.c_str(), &datos) == 0 ? (long long)datos.st_size : 0;
}

TEST_F(Historial, ClearingDeletesOnlyThisRoomAndCompactsTheFile)
{
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "secreto-de-la-sala-a", 1, 0);
    for (int i = 0; i < 2000; i++)
        Guardar_Linea(LLAVE_A, "ana", (std::to_string(i) + std::string(200, 'x')).c_str(), 1, 0);
    Guardar_Linea(LLAVE_B, "eva", "linea de la sala b", 0, 0);
    ASSERT_TRUE(Vaciar_Historial(10000));
    long long antes = Tamanho(Ruta()) + Tamanho(Ruta() + "-wal");
    Borrar_Historial(LLAVE_A);
    ASSERT_TRUE(Vaciar_Historial(10000));
    long long despues = Tamanho(Ruta()) + Tamanho(Ruta() + "-wal");
    EXPECT_LT(despues, antes / 4) << "the file was not compacted";
    Guardar_Linea(LLAVE_A, "ana", "después de borrar", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(10000));
    EXPECT_EQ(Reiniciar(), (std::vector<Linea>{{"ana", "después de borrar", 1, 0}}));
    EXPECT_EQ(Reiniciar(LLAVE_B).size(), 1u);
    Terminar_Historial(2000);
    std::string todo = Leer_Fichero(Ruta()) + Leer_Fichero(Ruta() + "-wal");
    EXPECT_EQ(todo.find("secreto-de-la-sala-a"), std::string::npos) << "the deleted text is still in the file";
}

// Another connection holds the write lock for 3 s while lines come, one every 50 ms.
TEST_F(Historial, ALockHeldElsewhereNeverHoldsTheLoopAndNoLineIsLost)
{
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "antes", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    sqlite3 *otra;
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &otra), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", NULL, NULL, NULL), SQLITE_OK);

    struct Medida {
        int enviadas = 0;
        gint64 ultima = 0, hueco_max = 0;
    } medida;
    medida.ultima = g_get_monotonic_time();
    guint fuente = g_timeout_add(
        50,
        [](gpointer datos) -> gboolean {
            auto *m = (Medida *)datos;
            gint64 ahora = g_get_monotonic_time();
            m->hueco_max = MAX(m->hueco_max, ahora - m->ultima);
            m->ultima = ahora;
            std::string texto = "durante " + std::to_string(m->enviadas++);
            Guardar_Linea(LLAVE_A, "pepe", texto.c_str(), 0, 1);
            m->ultima = g_get_monotonic_time();
            return TRUE;
        },
        &medida);
    Iterar_Bucle(3000);
    g_source_remove(fuente);
    EXPECT_GT(medida.enviadas, 20);
    EXPECT_EQ(Lineas_En_Espera(), medida.enviadas) << "lines went in while the lock was held";
    // Reading is not held either: the lines in before the lock are there.
    GPtrArray *leidas = Buscar_Historial(LLAVE_A, "antes", 0, 10);
    ASSERT_NE(leidas, nullptr);
    EXPECT_EQ(leidas->len, 1u);
    Liberar_Lineas(leidas);
    // A generous bound: a loop held by the lock would wait for the whole 3 s.
    EXPECT_LT(medida.hueco_max, 500 * 1000) << "the main loop was held for " << medida.hueco_max << " us";

    ASSERT_EQ(sqlite3_exec(otra, "COMMIT", NULL, NULL, NULL), SQLITE_OK);
    sqlite3_close(otra);
    ASSERT_TRUE(Vaciar_Historial(5000)) << "lines still waiting after the lock went";
    auto anteriores = Reiniciar();
    ASSERT_EQ(anteriores.size(), (size_t)medida.enviadas + 1);
    for (int i = 0; i < medida.enviadas; i++)
        EXPECT_EQ(anteriores[i + 1].texto, "durante " + std::to_string(i));
    EXPECT_TRUE(avisos.empty()) << avisos[0];
}

TEST_F(Historial, ACorruptFileIsSetAsideWithTheDateAndANewOneStarted)
{
    ASSERT_EQ(g_mkdir_with_parents((datos.Ruta() + "/parlox").c_str(), 0700), 0);
    std::string basura = Basura(26);
    Escribir_Fichero(Ruta(), basura);

    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "sigo hablando", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    ASSERT_TRUE(Esperar([] { return !avisos.empty(); }));
    Iterar_Bucle(200);
    ASSERT_EQ(avisos.size(), 1u);

    GDateTime *hoy = g_date_time_new_now_local();
    char *fecha = g_date_time_format(hoy, "%Y-%m-%d");
    g_date_time_unref(hoy);
    std::string aparte;
    GDir *dir = g_dir_open((datos.Ruta() + "/parlox").c_str(), 0, NULL);
    while (const char *nombre = g_dir_read_name(dir))
        if (std::string(nombre).find(fecha) != std::string::npos)
            aparte = datos.Ruta() + "/parlox/" + nombre;
    g_dir_close(dir);
    g_free(fecha);
    ASSERT_FALSE(aparte.empty()) << "no file with today's date beside the new one";
    EXPECT_EQ(Leer_Fichero(aparte), basura);
    EXPECT_NE(avisos[0].find(aparte), std::string::npos) << avisos[0];
    EXPECT_EQ(Reiniciar(), (std::vector<Linea>{{"ana", "sigo hablando", 1, 0}}));
    EXPECT_EQ(avisos.size(), 1u);
}

TEST_F(Historial, AReadOnlyDirectorySaysSoOnceAndTheLinesWaitUntilItCanBeWritten)
{
    for (bool con_fichero : {false, true}) {
        SCOPED_TRACE(con_fichero ? "the file there already" : "no file yet");
        Directorio_Temporal otro;
        setenv("XDG_DATA_HOME", otro.Ruta().c_str(), 1);
        std::string dir = otro.Ruta() + "/parlox";
        if (con_fichero) {
            Abrir();
            Guardar_Linea(LLAVE_A, "ana", "de antes", 1, 0);
            ASSERT_TRUE(Vaciar_Historial(5000));
            Terminar_Historial(2000);
        } else {
            ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        }
        ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
        avisos.clear();
        {
            Sin_Saltar_Permisos sin_saltar;  // the worker is started with them dropped
            ASSERT_TRUE(sin_saltar.Bajados());
            Abrir();
        }
        Guardar_Linea(LLAVE_A, "ana", "sigo hablando", 1, 0);
        ASSERT_TRUE(Esperar([] { return !avisos.empty(); }));
        Iterar_Bucle(2500);  // past a try again
        ASSERT_EQ(avisos.size(), 1u);
        EXPECT_NE(avisos[0].find(dir), std::string::npos) << avisos[0];
        EXPECT_EQ(Lineas_En_Espera(), 1);

        ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
        EXPECT_TRUE(Vaciar_Historial(8000)) << "the line was not written once it could be";
        auto anteriores = Reiniciar();
        ASSERT_FALSE(anteriores.empty());
        EXPECT_EQ(anteriores.back().texto, "sigo hablando");
        EXPECT_EQ(anteriores.size(), con_fichero ? 2u : 1u);
        Terminar_Historial(2000);
    }
}

TEST_F(Historial, QuittingWritesWhatWaitsWithinItsBound)
{
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "primera", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    sqlite3 *otra;
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &otra), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", NULL, NULL, NULL), SQLITE_OK);
    Guardar_Linea(LLAVE_A, "ana", "al salir", 1, 0);
    // Still locked: the close gives up at its bound.
    auto inicio = std::chrono::steady_clock::now();
    Terminar_Historial(300);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inicio).count();
    EXPECT_LT(ms, 3000) << "the close did not keep to its bound";
    ASSERT_EQ(sqlite3_exec(otra, "COMMIT", NULL, NULL, NULL), SQLITE_OK);

    // Free: it is written before the close returns.
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "al salir otra vez", 1, 0);
    Terminar_Historial(5000);
    sqlite3_stmt *consulta;
    ASSERT_EQ(sqlite3_prepare_v2(otra, "SELECT texto FROM lineas ORDER BY id", -1, &consulta, NULL), SQLITE_OK);
    std::vector<std::string> textos;
    while (sqlite3_step(consulta) == SQLITE_ROW)
        textos.push_back((const char *)sqlite3_column_text(consulta, 0));
    sqlite3_finalize(consulta);
    sqlite3_close(otra);
    EXPECT_EQ(textos, (std::vector<std::string>{"primera", "al salir otra vez"}));
}

// A file system of 512 kB of its own (the test runs in a mount namespace of its own), filled up
// with another file once the history is open.
TEST_F(Historial, AFullDiskIsToldOnceAndTheLinesWaitForRoom)
{
    Directorio_Temporal montaje;
    ASSERT_EQ(mount("parlox-lleno", montaje.Ruta().c_str(), "tmpfs", 0, "size=512k"), 0) << g_strerror(errno);
    setenv("XDG_DATA_HOME", montaje.Ruta().c_str(), 1);
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "antes de llenar", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    std::string relleno = montaje.Fichero("relleno");
    int fd = open(relleno.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    std::string bloque(4096, 'r');
    while (write(fd, bloque.data(), bloque.size()) > 0) {
    }
    close(fd);

    const int lineas = 200;
    for (int i = 0; i < lineas; i++)
        Guardar_Linea(LLAVE_A, "ana", (std::to_string(i) + std::string(300, 'l')).c_str(), 1, 0);
    ASSERT_TRUE(Esperar([] { return !avisos.empty(); })) << "no notice of the full disk";
    Iterar_Bucle(2500);  // past more tries
    EXPECT_EQ(avisos.size(), 1u);
    EXPECT_EQ(Lineas_En_Espera(), lineas);

    ASSERT_EQ(unlink(relleno.c_str()), 0);
    EXPECT_TRUE(Vaciar_Historial(8000)) << "the lines were not written once there was room";
    EXPECT_EQ(Buscar("").size(), (size_t)lineas + 1);
    Terminar_Historial(2000);
    umount2(montaje.Ruta().c_str(), MNT_DETACH);
}

TEST_F(Historial, TheAuthorIdIsDrawnOnceAndKeptUntilTheFileIsSetAside)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); })) << "no identity handed over";
    Iterar_Bucle(200);
    ASSERT_EQ(identidades.size(), 1u) << "the identity is handed over once per opening";
    std::string primero = identidades[0].autor;
    EXPECT_NE(primero, Autor_De('\0'));
    EXPECT_EQ(Reabrir().autor, primero);
    EXPECT_EQ(Reabrir(LLAVE_B).autor, primero) << "one id for the installation, whatever the room";
    Terminar_Historial(2000);
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &db), SQLITE_OK);
    sqlite3_stmt *c;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT autor FROM instalacion", -1, &c, NULL), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(c), SQLITE_ROW);
    EXPECT_EQ(std::string((const char *)sqlite3_column_blob(c, 0), sqlite3_column_bytes(c, 0)), primero);
    EXPECT_EQ(sqlite3_step(c), SQLITE_DONE);
    sqlite3_finalize(c);
    sqlite3_close(db);

    // Another installation draws its own.
    Directorio_Temporal otro;
    setenv("XDG_DATA_HOME", otro.Ruta().c_str(), 1);
    std::string de_otro = Reabrir().autor;
    EXPECT_NE(de_otro, primero);
    Terminar_Historial(2000);

    // A damaged file goes aside with the numbers used under its id: the new file has a new one.
    setenv("XDG_DATA_HOME", datos.Ruta().c_str(), 1);
    for (const char *sufijo : {"-wal", "-shm"})
        unlink((Ruta() + sufijo).c_str());
    Escribir_Fichero(Ruta(), std::string(8192, '\x5a'));
    std::string nuevo = Reabrir().autor;
    EXPECT_NE(nuevo, primero);
    EXPECT_NE(nuevo, de_otro);
    ASSERT_EQ(avisos.size(), 1u);
    EXPECT_NE(avisos[0].find("dañado"), std::string::npos) << avisos[0];
    EXPECT_EQ(Reabrir().autor, nuevo);
}

TEST_F(Historial, AFileOfTheVersionBeforeIdentitiesKeepsItsLinesFoundAsBefore)
{
    std::vector<std::pair<const char *, Linea>> antiguas = {
        {LLAVE_A, {"ana", "Nos vemos mañana", 1, 1}},
        {LLAVE_B, {"eva", "mañana en otra sala", 0, 1}},
        {LLAVE_A, {"Rocío", "la manzana roja", 0, 0}},
        {LLAVE_A, {"pepe", "hasta luego", 0, 1}},
    };
    Fichero_Version_1(Ruta(), antiguas);
    ASSERT_EQ(Version_Esquema(Ruta()), 1);

    Abrir();
    ASSERT_TRUE(Esperar([] { return !anteriores_recibidas.empty() && !identidades.empty(); }));
    EXPECT_EQ(anteriores_recibidas[0],
              (std::vector<Linea>{antiguas[0].second, antiguas[2].second, antiguas[3].second}));
    EXPECT_EQ(identidades[0].ultima_secuencia, 0u);
    EXPECT_TRUE(identidades[0].lineas.empty()) << "lines without identity are not given as identified";
    std::string autor = identidades[0].autor;
    EXPECT_EQ(Version_Esquema(Ruta()), 5) << "migrated to the current schema";

    struct {
        const char *busqueda, *llave;
        std::vector<std::string> textos;
    } casos[] = {
        {"manana", LLAVE_A, {"Nos vemos mañana"}},
        {"man*", LLAVE_A, {"la manzana roja", "Nos vemos mañana"}},
        {"rocio", LLAVE_A, {"la manzana roja"}},
        {"mañana", LLAVE_B, {"mañana en otra sala"}},
    };
    for (auto &c : casos) {
        GPtrArray *lineas = Buscar_Historial(c.llave, c.busqueda, 0, 10);
        ASSERT_NE(lineas, nullptr) << c.busqueda;
        std::vector<std::string> textos;
        for (guint i = 0; i < lineas->len; i++) {
            auto *l = (Linea_Historial *)lineas->pdata[i];
            textos.push_back(l->texto);
            EXPECT_EQ(l->con_autor, 0) << l->texto;
            EXPECT_GT(l->momento, g_get_real_time() - (gint64)200 * 60 * G_USEC_PER_SEC) << "the time stored is kept";
        }
        Liberar_Lineas(lineas);
        EXPECT_EQ(textos, c.textos) << c.busqueda;
    }

    // The migrated file takes identified lines beside the old ones.
    gint64 ahora = g_get_real_time();
    Guardar_Con_Id(LLAVE_A, "ana", "primera numerada", autor, 1, ahora, 1);
    Guardar_Linea(LLAVE_A, "pepe", "sin numero", 0, 1);
    ASSERT_TRUE(Vaciar_Historial(5000));
    EXPECT_EQ(Reiniciar().size(), 5u);
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    EXPECT_EQ(identidades.back().ultima_secuencia, 1u);
    EXPECT_EQ(identidades.back().lineas,
              (std::vector<Linea_Id>{{"ana", "primera numerada", 1, 1, autor, 1, ahora}}));
    EXPECT_EQ(Buscar("numerada").size(), 1u);
}

// Lines arrive, some again: a repeat of (room, author, number) is never kept twice, whatever its text
// and however late it comes.
TEST_F(Historial, AnIdentifiedLineIsKeptOnceAndFoundOnce)
{
    Abrir();
    gint64 t = g_get_real_time();
    struct {
        const char *llave;
        char autor;
        guint64 secuencia;
        const char *texto;
        bool vaciar_antes;  // the line before is in the file when this one comes
    } llegadas[] = {
        {LLAVE_A, 'x', 1, "uno de equis", false},
        {LLAVE_A, 'x', 1, "uno de equis", false},  // at once: in the same write
        {LLAVE_A, 'x', 2, "dos de equis", false},
        {LLAVE_A, 'y', 1, "uno de ygriega", false},  // the same number, another author
        {LLAVE_B, 'x', 1, "uno de equis", false},    // the same id, another room
        {LLAVE_A, 'x', 2, "dos de equis", true},     // once the first is in the file
        {LLAVE_A, 'x', 2, "dos cambiado", true},     // what came first stays
        {LLAVE_A, 'x', 0, "sin numero", false},      // no number: no identity, kept each time
        {LLAVE_A, 'x', 0, "sin numero", false},
    };
    for (auto &l : llegadas) {
        if (l.vaciar_antes) {
            ASSERT_TRUE(Vaciar_Historial(5000));
        }
        Guardar_Con_Id(l.llave, "otro", l.texto, Autor_De(l.autor), l.secuencia, t + (gint64)l.secuencia);
    }
    ASSERT_TRUE(Vaciar_Historial(5000)) << "a repeat stopped the writing";
    // After a restart too.
    Reiniciar();
    Guardar_Con_Id(LLAVE_A, "otro", "uno de equis", Autor_De('x'), 1, t + 1);
    ASSERT_TRUE(Vaciar_Historial(5000));

    std::vector<std::string> esperadas = {"sin numero", "sin numero", "uno de ygriega", "dos de equis", "uno de equis"};
    std::vector<std::string> textos;
    for (auto &l : Buscar(""))
        textos.push_back(l.texto);
    EXPECT_EQ(textos, esperadas);
    struct {
        const char *busqueda, *llave;
        size_t halladas;
    } busquedas[] = {{"equis", LLAVE_A, 2}, {"uno", LLAVE_A, 2}, {"dos", LLAVE_A, 1},
                     {"cambiado", LLAVE_A, 0}, {"uno", LLAVE_B, 1}};
    for (auto &b : busquedas)
        EXPECT_EQ(Buscar(b.busqueda, b.llave).size(), b.halladas) << b.busqueda;

    // Plain lines are kept each time, as before.
    Guardar_Linea(LLAVE_B, "eva", "repetida", 0, 0);
    Guardar_Linea(LLAVE_B, "eva", "repetida", 0, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    EXPECT_EQ(Buscar("repetida", LLAVE_B).size(), 2u);
}

TEST_F(Historial, TheStartGetsItsLastNumberAndTheRoomsLinesOfTheLastDay)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    EXPECT_EQ(identidades[0].ultima_secuencia, 0u);
    EXPECT_TRUE(identidades[0].lineas.empty());
    std::string yo = identidades[0].autor, otro = Autor_De('o'), lejos = Autor_De('p');
    const gint64 ahora = g_get_real_time(), hora = (gint64)3600 * G_USEC_PER_SEC, minuto = (gint64)60 * G_USEC_PER_SEC;
    struct {
        const char *llave;
        std::string autor;
        guint64 secuencia;
        gint64 momento_autor;
        const char *texto;
        bool dada;  // in the identity of its room
    } lineas[] = {
        {LLAVE_A, yo, 2, ahora - 2 * hora, "mia dos", true},
        {LLAVE_A, otro, 50, ahora - 1 * hora, "de otro, numero alto", true},
        {LLAVE_A, yo, 1, ahora - 3 * hora, "mia uno", true},  // stored after, written before
        {LLAVE_A, otro, 49, ahora - 25 * hora, "de ayer", false},
        {LLAVE_A, lejos, 1, ahora - 24 * hora + minuto, "casi un dia", true},
        {LLAVE_A, lejos, 2, ahora - 24 * hora - minuto, "pasado el dia", false},
        {LLAVE_A, lejos, 3, ahora + 10 * minuto, "reloj adelantado", true},
        {LLAVE_A, yo, 3, ahora - 30 * hora, "mia vieja", false},  // counts for the number all the same
        {LLAVE_B, yo, 7, ahora - 1 * hora, "mia en b", true},
        {LLAVE_B, otro, 1, ahora - 2 * hora, "de otro en b", true},
    };
    for (auto &l : lineas)
        Guardar_Con_Id(l.llave, l.autor == yo ? "yo" : "otro", l.texto, l.autor, l.secuencia, l.momento_autor,
                       l.autor == yo, l.secuencia % 2);
    Guardar_Linea(LLAVE_A, "yo", "sin identidad", 1, 1);
    ASSERT_TRUE(Vaciar_Historial(5000));

    struct {
        const char *llave;
        guint64 ultima;
    } salas[] = {{LLAVE_A, 3}, {LLAVE_B, 7}, {"Otra_clave_C", 0}};
    for (auto &s : salas) {
        std::vector<Linea_Id> esperadas;
        for (auto &l : lineas)
            if (l.dada && strcmp(l.llave, s.llave) == 0)
                esperadas.push_back({l.autor == yo ? "yo" : "otro", l.texto, l.autor == yo, (int)(l.secuencia % 2),
                                     l.autor, l.secuencia, l.momento_autor});
        std::sort(esperadas.begin(), esperadas.end(),
                  [](const Linea_Id &a, const Linea_Id &b) { return a.momento_autor < b.momento_autor; });
        Identidad identidad = Reabrir(s.llave);
        EXPECT_EQ(identidad.autor, yo);
        EXPECT_EQ(identidad.ultima_secuencia, s.ultima) << s.llave;
        EXPECT_EQ(identidad.lineas, esperadas) << s.llave;
    }
}

TEST_F(Historial, OfMoreLinesInTheDayTheNewestAreGiven)
{
    Abrir();
    const int total = MAX_LINEAS_IDENTIDAD + 3;
    const gint64 inicio = g_get_real_time() - (gint64)total * G_USEC_PER_SEC;
    for (int i = 1; i <= total; i++)
        Guardar_Con_Id(LLAVE_A, "otro", "linea", Autor_De('o'), i, inicio + (gint64)i * G_USEC_PER_SEC);
    ASSERT_TRUE(Vaciar_Historial(30000));
    Identidad identidad = Reabrir();
    ASSERT_EQ(identidad.lineas.size(), (size_t)MAX_LINEAS_IDENTIDAD);
    EXPECT_EQ(identidad.lineas.front().secuencia, 4u);
    EXPECT_EQ(identidad.lineas.back().secuencia, (guint64)total);
}

// While the file cannot be written the identity still comes without holding the main loop, and the
// lines numbered meanwhile wait in memory and go in once it can be.
TEST_F(Historial, TheIdentityComesWhileTheFileCannotBeWrittenAndItsLinesLandLater)
{
    enum Estado { BLOQUEADO, BLOQUEADO_VERSION_1, SIN_PERMISO };
    struct {
        const char *nombre;
        Estado estado;
        bool del_fichero;  // the id and numbers are the file's (else drawn for the run)
        int ms_max;        // generous bound for the identity to come
    } casos[] = {
        {"file locked by another copy", BLOQUEADO, true, 500},
        {"version-1 file locked: it cannot be migrated", BLOQUEADO_VERSION_1, false, MS_MAX_IDENTIDAD + 1500},
        {"directory without write permission, no file", SIN_PERMISO, false, 500},
    };
    for (auto &c : casos) {
        SCOPED_TRACE(c.nombre);
        Terminar_Historial(2000);
        Directorio_Temporal dir_datos;
        setenv("XDG_DATA_HOME", dir_datos.Ruta().c_str(), 1);
        std::string ruta = dir_datos.Ruta() + "/parlox/historial.sqlite3";
        std::string antes_autor;
        sqlite3 *otra = NULL;
        if (c.estado == BLOQUEADO) {
            Abrir();
            ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
            antes_autor = identidades.back().autor;
            Guardar_Con_Id(LLAVE_A, "yo", "antes", antes_autor, 1, g_get_real_time(), 1);
            Terminar_Historial(5000);
        } else if (c.estado == BLOQUEADO_VERSION_1) {
            Fichero_Version_1(ruta, {{LLAVE_A, {"ana", "antes", 1, 0}}});
        } else {
            ASSERT_EQ(mkdir((dir_datos.Ruta() + "/parlox").c_str(), 0500), 0);
        }
        if (c.estado != SIN_PERMISO) {
            ASSERT_EQ(sqlite3_open(ruta.c_str(), &otra), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", NULL, NULL, NULL), SQLITE_OK);
        }

        identidades.clear();
        avisos.clear();
        gint64 inicio = g_get_monotonic_time();
        {
            Sin_Saltar_Permisos sin_saltar;  // the worker is started with them dropped
            ASSERT_TRUE(sin_saltar.Bajados());
            Abrir();
        }
        // A line numbered every 50 ms from the moment the identity is known, for 1.5 s after it.
        struct Medida {
            int enviadas = 0;
            gint64 ultima = 0, hueco_max = 0;
        } medida;
        medida.ultima = g_get_monotonic_time();
        guint fuente = g_timeout_add(
            50,
            [](gpointer datos) -> gboolean {
                auto *m = (Medida *)datos;
                gint64 ahora = g_get_monotonic_time();
                m->hueco_max = MAX(m->hueco_max, ahora - m->ultima);
                if (!identidades.empty()) {
                    auto &id = identidades[0];
                    m->enviadas++;
                    Guardar_Con_Id(LLAVE_A, "yo", ("durante " + std::to_string(m->enviadas)).c_str(), id.autor,
                                   id.ultima_secuencia + m->enviadas, g_get_real_time(), 1);
                }
                m->ultima = ahora;  // a keeping that holds the loop counts in the next gap
                return TRUE;
            },
            &medida);
        bool llego = Esperar([] { return !identidades.empty(); }, 5000);
        if (llego)
            Iterar_Bucle(1500);
        g_source_remove(fuente);
        ASSERT_TRUE(llego) << "no identity while the file cannot be written";
        EXPECT_EQ(identidades.size(), 1u);
        EXPECT_LT(identidades[0].llegada - inicio, c.ms_max * 1000);
        EXPECT_LT(medida.hueco_max, 500 * 1000) << "the main loop was held for " << medida.hueco_max << " us";
        Identidad id = identidades[0];
        if (c.del_fichero) {
            EXPECT_EQ(id.autor, antes_autor);
            EXPECT_EQ(id.ultima_secuencia, 1u);
            EXPECT_EQ(id.lineas.size(), 1u);
        } else {
            EXPECT_NE(id.autor, Autor_De('\0'));
            EXPECT_EQ(id.ultima_secuencia, 0u);
            EXPECT_TRUE(id.lineas.empty());
        }
        EXPECT_GT(medida.enviadas, 20);
        EXPECT_EQ(Lineas_En_Espera(), medida.enviadas) << "lines went in while the file could not be written";
        // Another copy holding or migrating the file is no fault to tell the user of.
        if (c.estado == SIN_PERMISO) {
            EXPECT_EQ(avisos.size(), 1u);
        } else {
            EXPECT_TRUE(avisos.empty()) << avisos[0];
        }

        if (otra != NULL) {
            ASSERT_EQ(sqlite3_exec(otra, "COMMIT", NULL, NULL, NULL), SQLITE_OK);
            sqlite3_close(otra);
        } else {
            ASSERT_EQ(chmod((dir_datos.Ruta() + "/parlox").c_str(), 0700), 0);
        }
        ASSERT_TRUE(Vaciar_Historial(8000)) << "the lines did not go in once the file could be written";
        Identidad despues = Reabrir();
        if (c.del_fichero) {
            EXPECT_EQ(despues.autor, id.autor);
        } else {  // the file has its own: the run's may not find every line it numbered there
            EXPECT_NE(despues.autor, id.autor);
        }
        std::vector<Linea_Id> suyas;
        for (auto &l : despues.lineas)
            if (l.autor == id.autor && l.texto != "antes")
                suyas.push_back(l);
        ASSERT_EQ(suyas.size(), (size_t)medida.enviadas);
        for (int i = 0; i < medida.enviadas; i++) {
            EXPECT_EQ(suyas[i].texto, "durante " + std::to_string(i + 1));
            EXPECT_EQ(suyas[i].secuencia, id.ultima_secuencia + i + 1);
        }
        Terminar_Historial(2000);
    }
}

// Members linked across a router come back at the next start for a week after they were last
// linked, each room its own; one forgotten or older does not; one put out stays, however old.
TEST_F(Historial, RememberedMembersComeBackForAWeekAndThosePutOutStay)
{
    Set_Al_Leer_Miembros(Recibir_Miembros);
    Abrir();
    gint64 ahora = g_get_real_time(), dia = (gint64)24 * 3600 * G_USEC_PER_SEC;
    struct {
        const char *llave, *ip;
        char autor;
        gint64 ultimo_enlace;
        int apartado;
    } guardados[] = {
        {LLAVE_A, "10.0.2.1", 'c', ahora - dia, 0},
        {LLAVE_A, "10.0.2.2", 'd', ahora - 6 * dia, 0},
        {LLAVE_A, "10.0.2.3", 'e', ahora - 8 * dia, 0},   // past the week
        {LLAVE_A, "10.0.2.4", 'f', ahora - 30 * dia, 1},  // put out a month ago
        {LLAVE_A, "10.0.2.5", 'g', ahora, 0},             // forgotten below
        {LLAVE_B, "10.0.3.1", 'h', ahora, 0},             // another room's
        {LLAVE_A, "10.0.2.1", 'x', ahora, 0},             // the same address again: replaces the first
    };
    for (const auto &g : guardados) {
        Miembro_Historial m = {};
        g_strlcpy(m.ip, g.ip, sizeof m.ip);
        memset(m.autor, g.autor, sizeof m.autor);
        m.ultimo_enlace = g.ultimo_enlace;
        m.apartado = g.apartado;
        Guardar_Miembro(g.llave, &m);
    }
    Olvidar_Miembro(LLAVE_A, "10.0.2.5");
    miembros_recibidos.clear();
    Reabrir();
    ASSERT_TRUE(Esperar([] { return !miembros_recibidos.empty(); })) << "no members handed over";
    EXPECT_EQ(miembros_recibidos[0], (std::vector<std::string>{"10.0.2.1 x", "10.0.2.2 d", "10.0.2.4 fuera f"}));
    miembros_recibidos.clear();
    Reabrir(LLAVE_B);
    ASSERT_TRUE(Esperar([] { return !miembros_recibidos.empty(); }));
    EXPECT_EQ(miembros_recibidos[0], (std::vector<std::string>{"10.0.3.1 h"}));
    // "" forgets every member of the room.
    Olvidar_Miembro(LLAVE_B, "");
    miembros_recibidos.clear();
    Reabrir(LLAVE_B);
    ASSERT_TRUE(Esperar([] { return !miembros_recibidos.empty(); }));
    EXPECT_TRUE(miembros_recibidos[0].empty()) << testing::PrintToString(miembros_recibidos[0]);
}

// The numbers of the installation's own lines are reserved on the file before they are used: a start
// goes on above the reservation even when the lines numbered under it never reached the file, and
// the numbers given back at quit are the next start's only when every line before them went in.
TEST_F(Historial, AStartNumbersAboveWhatWasReservedWhetherOrNotItsLinesWereWritten)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    EXPECT_EQ(identidades[0].con_reserva, 1) << "the file's own id numbers under reservation";
    EXPECT_EQ(identidades[0].reservada, 0u);
    const std::string yo = identidades[0].autor;
    const guint8 *autor = (const guint8 *)yo.data();
    sqlite3 *otra = NULL;  // another copy holding the file, when a step says so

    enum Orden { RESERVAR, GUARDAR, DEVOLVER, BLOQUEAR, REABRIR };
    struct {
        const char *paso;
        Orden orden;
        guint64 numero;
        guint64 esperado;  // REABRIR: the reservation handed over; RESERVAR: confirmed up to
    } pasos[] = {
        {"a block reserved is confirmed once in the file", RESERVAR, 100, 100},
        {"lines 1 to 3 were numbered and never written", REABRIR, 0, 100},
        {"a lower reservation never lowers the file's", RESERVAR, 50, 50},
        {"", REABRIR, 0, 100},
        {"a line of the next block, then the rest given back at quit", GUARDAR, 101, 0},
        {"", DEVOLVER, 101, 0},
        {"", REABRIR, 0, 101},
        {"a block reserved before the file is held", RESERVAR, 200, 200},
        {"a line and the giving back stuck behind another copy's lock", BLOQUEAR, 0, 0},
        {"", GUARDAR, 102, 0},
        {"", DEVOLVER, 102, 0},
        {"the quit's bound passes: the reservation stays", REABRIR, 0, 200},
    };
    for (auto &p : pasos) {
        SCOPED_TRACE(p.paso);
        switch (p.orden) {
        case RESERVAR:
            reservas.clear();
            Reservar_Secuencias(autor, p.numero);
            ASSERT_TRUE(Esperar([] { return !reservas.empty(); })) << "no reservation confirmed";
            EXPECT_EQ(reservas, std::vector<guint64>{p.esperado});
            break;
        case GUARDAR:
            Guardar_Con_Id(LLAVE_A, "yo", ("numero " + std::to_string(p.numero)).c_str(), yo, p.numero,
                           g_get_real_time(), 1);
            break;
        case DEVOLVER:
            Devolver_Secuencias(autor, p.numero);
            break;
        case BLOQUEAR:
            ASSERT_EQ(sqlite3_open(Ruta().c_str(), &otra), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(otra, "BEGIN EXCLUSIVE", NULL, NULL, NULL), SQLITE_OK);
            break;
        case REABRIR: {
            Terminar_Historial(otra != NULL ? 300 : 5000);
            if (otra != NULL) {
                ASSERT_EQ(sqlite3_exec(otra, "COMMIT", NULL, NULL, NULL), SQLITE_OK);
                sqlite3_close(otra);
                otra = NULL;
            }
            Identidad id = Reabrir();
            EXPECT_EQ(id.autor, yo);
            EXPECT_EQ(id.con_reserva, 1);
            EXPECT_EQ(id.reservada, p.esperado);
            break;
        }
        }
    }
    EXPECT_EQ(Buscar("numero").size(), 1u) << "only line 101 went in";
}

// A file of the schema before reservations starts reserved up to the highest number of its own
// lines in any room, each room's found through the identities' index; other authors' lines and
// lines without identity count for nothing.
TEST_F(Historial, AFileOfTheVersionBeforeReservationsReservesAboveItsOwnLinesInEveryRoom)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    const std::string yo = identidades[0].autor;
    const gint64 ahora = g_get_real_time();
    struct {
        const char *llave;
        std::string autor;
        guint64 secuencia;
    } lineas[] = {
        {LLAVE_A, yo, 5}, {LLAVE_B, yo, 9}, {LLAVE_B, yo, 2}, {LLAVE_A, Autor_De('o'), 50}, {"Otra_clave_C", yo, 0},
    };
    for (auto &l : lineas)
        Guardar_Con_Id(l.llave, "x", "linea", l.autor, l.secuencia, ahora, l.autor == yo);
    ASSERT_TRUE(Vaciar_Historial(5000));
    Terminar_Historial(5000);

    // Back to the schema of version 3, as the build before reservations left it.
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "ALTER TABLE instalacion DROP COLUMN reservada; PRAGMA user_version = 3;", NULL, NULL,
                           NULL),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
    ASSERT_EQ(Version_Esquema(Ruta()), 3);

    for (const char *llave : {LLAVE_A, "Otra_clave_C"}) {
        Identidad id = Reabrir(llave);
        EXPECT_EQ(id.autor, yo) << llave;
        EXPECT_EQ(id.reservada, 9u) << llave;
        EXPECT_EQ(id.ultima_secuencia, strcmp(llave, LLAVE_A) == 0 ? 5u : 0u) << llave;
    }
    EXPECT_EQ(Version_Esquema(Ruta()), 5);
    EXPECT_EQ(Buscar("linea").size(), 2u) << "the lines stay";
}

// Another room's lines read on the worker, as the start reads its own, after what was queued before
// the order, and handed back with the label they were asked with.
static std::vector<std::pair<guint, Identidad>> salas_leidas;
static void Recibir_Sala(guint etiqueta, const Identidad_Historial *sala)
{
    Recibir_Identidad(sala);
    salas_leidas.push_back({etiqueta, identidades.back()});
    identidades.pop_back();
}

TEST_F(Historial, AnotherRoomIsReadAfterTheLinesQueuedBeforeIt)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    const std::string yo = identidades[0].autor, otro = Autor_De('o');
    const gint64 ahora = g_get_real_time();
    Guardar_Con_Id(LLAVE_B, "yo", "mia en b", yo, 4, ahora - 2, 1);
    Guardar_Con_Id(LLAVE_B, "otro", "de otro en b", otro, 9, ahora - 1);
    Guardar_Con_Id(LLAVE_A, "yo", "mia en a", yo, 6, ahora, 1);
    salas_leidas.clear();
    struct {
        const char *llave;
        guint etiqueta;
        guint64 ultima;
        std::vector<std::string> textos;
    } casos[] = {
        {LLAVE_B, 7, 4, {"mia en b", "de otro en b"}},
        {LLAVE_A, 8, 6, {"mia en a"}},
        {"Otra_clave_C", 9, 0, {}},
    };
    for (auto &c : casos)
        Leer_Sala_Historial(c.llave, (const guint8 *)yo.data(), c.etiqueta, Recibir_Sala);
    ASSERT_TRUE(Esperar([] { return salas_leidas.size() == 3; })) << salas_leidas.size() << " rooms read";
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(casos[i].llave);
        EXPECT_EQ(salas_leidas[i].first, casos[i].etiqueta);
        EXPECT_EQ(salas_leidas[i].second.ultima_secuencia, casos[i].ultima);
        std::vector<std::string> textos;
        for (auto &l : salas_leidas[i].second.lineas)
            textos.push_back(l.texto);
        EXPECT_EQ(textos, casos[i].textos);
    }
    // Closed before the answer: none comes.
    salas_leidas.clear();
    Leer_Sala_Historial(LLAVE_B, (const guint8 *)yo.data(), 10, Recibir_Sala);
    Terminar_Historial(2000);
    Iterar_Bucle(200);
    EXPECT_TRUE(salas_leidas.empty());
}

// ---- Damage, a later program's file, and the author id's continuity ----

// The files set aside as damaged in the history's directory (their -wal and -shm left out).
static std::vector<std::string> Apartados(const std::string &dir)
{
    std::vector<std::string> v;
    GDir *d = g_dir_open(dir.c_str(), 0, NULL);
    if (d == NULL)
        return v;
    while (const char *nombre = g_dir_read_name(d)) {
        std::string n = nombre;
        if (n.find(".danado-") != std::string::npos && !g_str_has_suffix(nombre, "-wal") &&
            !g_str_has_suffix(nombre, "-shm"))
            v.push_back(dir + "/" + n);
    }
    g_dir_close(d);
    std::sort(v.begin(), v.end());
    return v;
}

static size_t Veces(const std::string &texto, const std::string &trozo)
{
    size_t n = 0;
    for (size_t i = texto.find(trozo); i != std::string::npos; i = texto.find(trozo, i + 1))
        n++;
    return n;
}

// Overwrites the root page of `tabla` in a closed file with bytes that are no page: the file still
// opens and the other tables read, but every use of that one fails as damaged.
static void Danhar_Raiz(const std::string &ruta, const char *tabla)
{
    ASSERT_FALSE(g_file_test((ruta + "-wal").c_str(), G_FILE_TEST_EXISTS)) << "the file is still open";
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open(ruta.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *c;
    int tam = 0, raiz = 0;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &c, NULL), SQLITE_OK);
    if (sqlite3_step(c) == SQLITE_ROW)
        tam = sqlite3_column_int(c, 0);
    sqlite3_finalize(c);
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", -1, &c, NULL), SQLITE_OK);
    sqlite3_bind_text(c, 1, tabla, -1, SQLITE_STATIC);
    if (sqlite3_step(c) == SQLITE_ROW)
        raiz = sqlite3_column_int(c, 0);
    sqlite3_finalize(c);
    sqlite3_close(db);
    ASSERT_GT(tam, 0);
    ASSERT_GT(raiz, 1) << tabla;
    std::string basura(tam, '\0');
    for (int i = 0; i < tam; i++)
        basura[i] = (char)(0xa5 ^ (i * 7));
    int fd = open(ruta.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, basura.data(), basura.size(), (off_t)(raiz - 1) * tam), (ssize_t)basura.size());
    close(fd);
}

// The openings of one file of a directory, counted through inotify from the moment it is made.
class Aperturas {
public:
    Aperturas(const std::string &dir, const std::string &nombre) : nombre(nombre)
    {
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        vigilado = fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_OPEN) >= 0;
    }
    ~Aperturas()
    {
        if (fd >= 0)
            close(fd);
    }
    bool Vigilando() const { return vigilado; }
    int Contar()
    {
        alignas(inotify_event) char area[64 * 1024];
        ssize_t n;
        while ((n = read(fd, area, sizeof area)) > 0) {
            for (char *p = area; p < area + n;) {
                auto *e = (inotify_event *)p;
                if (e->mask & IN_Q_OVERFLOW)
                    total += 16384;  // more than the queue holds
                else if (e->len > 0 && nombre == e->name)
                    total++;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return total;
    }

private:
    std::string nombre;
    int fd = -1;
    bool vigilado = false;
    int total = 0;
};

// A history with one line, closed, whose full-text index's root page is then overwritten: it opens
// and reads as before; writing a line is what finds the damage.
class Historial_Danhado : public Historial {
protected:
    void Preparar_Danho()
    {
        Abrir();
        ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
        viejo = identidades[0].autor;
        Guardar_Linea(LLAVE_A, "ana", "antes del daño", 1, 0);
        ASSERT_TRUE(Vaciar_Historial(5000));
        Terminar_Historial(5000);
        Danhar_Raiz(Ruta(), "busqueda_data");
        danhado = Leer_Fichero(Ruta());
        identidades.clear();
        avisos.clear();
    }
    std::string Dir() { return datos.Ruta() + "/parlox"; }
    std::string viejo, danhado;
};

// Every write failed and was tried again at once: seconds of CPU and thousands of lines a second
// in stdout.txt. Now the first failure checks the file, sets it aside once with its notice, and the
// lines go on in a new file under a new author id.
TEST_F(Historial_Danhado, AWriteThatFindsADamagedPageSetsTheFileAsideOnce)
{
    ASSERT_NO_FATAL_FAILURE(Preparar_Danho());
    Captura_Salida salida;
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    EXPECT_EQ(identidades[0].autor, viejo) << "the damage is found by a write, not at the opening";
    Guardar_Linea(LLAVE_A, "ana", "después del daño", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000)) << "the line never went in";
    Iterar_Bucle(1000);
    std::string texto = salida.Texto();
    EXPECT_EQ(Veces(texto, "Fallo escribiendo el historial"), 1u) << texto.substr(0, 2000);
    ASSERT_EQ(avisos.size(), 1u);
    auto apartados = Apartados(Dir());
    ASSERT_EQ(apartados.size(), 1u);
    EXPECT_NE(avisos[0].find("dañado"), std::string::npos) << avisos[0];
    EXPECT_NE(avisos[0].find(apartados[0]), std::string::npos) << avisos[0];
    EXPECT_EQ(Leer_Fichero(apartados[0]), danhado) << "the damaged file was changed";
    EXPECT_EQ(Buscar(""), (std::vector<Linea>{{"ana", "después del daño", 1, 0}}));
    EXPECT_NE(Reabrir().autor, viejo) << "the numbers used under the old id went aside with it";
}

// The same damage in a directory that takes no rename: the file cannot be set aside. That is told
// once, the line waits, and the file is tried again after a wait that grows: a few openings in
// three and a half seconds, not thousands. Once the directory can be written, it goes aside.
TEST_F(Historial_Danhado, ADamagedFileThatCannotBeSetAsideIsTriedAgainOnAGrowingWait)
{
    ASSERT_NO_FATAL_FAILURE(Preparar_Danho());
    Captura_Salida salida;
    {
        Sin_Saltar_Permisos sin_saltar;  // the worker is started with them dropped
        ASSERT_TRUE(sin_saltar.Bajados());
        Abrir();
    }
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    ASSERT_EQ(chmod(Dir().c_str(), 0500), 0);
    Aperturas aperturas(Dir(), "historial.sqlite3");
    ASSERT_TRUE(aperturas.Vigilando());
    Guardar_Linea(LLAVE_A, "ana", "después del daño", 1, 0);
    Iterar_Bucle(3500);
    int veces = aperturas.Contar();
    EXPECT_GE(veces, 1) << "never tried again";
    EXPECT_LE(veces, 12) << "the file was opened " << veces << " times in 3.5 s";
    std::string texto = salida.Texto();
    EXPECT_EQ(Veces(texto, "Fallo escribiendo el historial"), 1u) << texto.substr(0, 2000);
    ASSERT_EQ(avisos.size(), 1u);
    EXPECT_NE(avisos[0].find("no se puede apartar"), std::string::npos) << avisos[0];
    EXPECT_EQ(Lineas_En_Espera(), 1);
    EXPECT_TRUE(Apartados(Dir()).empty());

    ASSERT_EQ(chmod(Dir().c_str(), 0700), 0);
    EXPECT_TRUE(Vaciar_Historial(10000)) << "the line did not go in once the file could be set aside";
    EXPECT_EQ(Apartados(Dir()).size(), 1u);
    EXPECT_EQ(Buscar(""), (std::vector<Linea>{{"ana", "después del daño", 1, 0}}));
}

// A damaged file whose -wal is alive (a line in it, never checkpointed): both go aside, and nothing
// of the old -wal reaches the new file. The damage is found at the opening or by the first write,
// whichever reads a page of the file's own bytes first.
TEST_F(Historial, ADamagedFileWithALiveWalGoesAsideWithItAndTheNewFileStartsEmpty)
{
    Abrir();
    for (int i = 0; i < 300; i++)
        Guardar_Linea(LLAVE_A, "ana", ("en el fichero " + std::to_string(i)).c_str(), 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    sqlite3 *otra;  // holds the file while the history closes, then closes without a checkpoint
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &otra), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(otra, "PRAGMA wal_checkpoint(TRUNCATE)", NULL, NULL, NULL), SQLITE_OK);
    Guardar_Linea(LLAVE_A, "ana", "solo en el wal", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    Terminar_Historial(5000);
    ASSERT_EQ(sqlite3_db_config(otra, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, NULL), SQLITE_OK);
    sqlite3_close(otra);
    std::string wal = Leer_Fichero(Ruta() + "-wal");
    ASSERT_NE(wal.find("solo en el wal"), std::string::npos) << "the line is not in a live -wal";
    // Its index goes with the file's bytes: the -wal alone is what would be read again.
    ASSERT_EQ(unlink((Ruta() + "-shm").c_str()), 0);
    std::string basura = Basura(38);
    Escribir_Fichero(Ruta(), basura);

    avisos.clear();
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "en el nuevo", 1, 0);
    ASSERT_TRUE(Esperar([] { return !avisos.empty(); })) << "the damage was not found";
    ASSERT_TRUE(Vaciar_Historial(5000));
    auto apartados = Apartados(datos.Ruta() + "/parlox");
    ASSERT_EQ(apartados.size(), 1u);
    EXPECT_NE(avisos[0].find(apartados[0]), std::string::npos) << avisos[0];
    EXPECT_EQ(Leer_Fichero(apartados[0]), basura);
    EXPECT_EQ(Leer_Fichero(apartados[0] + "-wal"), wal) << "the -wal did not go aside with its file";
    EXPECT_TRUE(Buscar("wal").empty()) << "the new file holds the old -wal's line";
    EXPECT_TRUE(Buscar("fichero").empty()) << "the new file holds the old file's lines";
    EXPECT_EQ(Reiniciar(), (std::vector<Linea>{{"ana", "en el nuevo", 1, 0}}));
}

// A file a later build wrote (its schema's version above this one's) is not ours to change: never
// set aside, renamed or written. This run keeps nothing, numbers under an id of its own, and still
// shows and finds what the file holds.
TEST_F(Historial, AFileOfALaterSchemaIsReadButNeverMovedNorWritten)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    const std::string suyo = identidades[0].autor;
    Guardar_Linea(LLAVE_A, "ana", "escrita antes", 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    Terminar_Historial(5000);
    sqlite3 *db;
    ASSERT_EQ(sqlite3_open(Ruta().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE de_otra_version(x); PRAGMA user_version = 99;", NULL, NULL, NULL),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string antes = Leer_Fichero(Ruta());

    for (int vez = 0; vez < 2; vez++) {
        SCOPED_TRACE(vez == 0 ? "first opening" : "second opening");
        identidades.clear();
        avisos.clear();
        anteriores_recibidas.clear();
        reservas.clear();
        Abrir();
        ASSERT_TRUE(Esperar([] { return !identidades.empty() && !avisos.empty() && !anteriores_recibidas.empty(); }));
        ASSERT_EQ(avisos.size(), 1u);
        EXPECT_NE(avisos[0].find("versión más nueva"), std::string::npos) << avisos[0];
        EXPECT_NE(avisos[0].find(Ruta()), std::string::npos) << avisos[0];
        EXPECT_NE(identidades[0].autor, suyo);
        EXPECT_EQ(identidades[0].con_reserva, 0) << "nothing is reserved in a file this run does not write";
        EXPECT_EQ(anteriores_recibidas[0], (std::vector<Linea>{{"ana", "escrita antes", 1, 0}}));
        EXPECT_EQ(Buscar("antes"), (std::vector<Linea>{{"ana", "escrita antes", 1, 0}}));

        // Whatever is asked of it goes nowhere, and nothing waits for it.
        Guardar_Linea(LLAVE_A, "ana", "no se guarda", 1, 0);
        Guardar_Con_Id(LLAVE_A, "yo", "tampoco", identidades[0].autor, 1, g_get_real_time(), 1);
        Miembro_Historial m = {};
        g_strlcpy(m.ip, "10.0.2.1", sizeof m.ip);
        Guardar_Miembro(LLAVE_A, &m);
        Reservar_Secuencias((const guint8 *)identidades[0].autor.data(), 100);
        Borrar_Historial(LLAVE_A);
        EXPECT_TRUE(Vaciar_Historial(5000)) << "orders wait on a file that takes none";
        EXPECT_TRUE(Esperar([] { return !reservas.empty(); })) << "a line would wait for its number";
        Iterar_Bucle(200);
        EXPECT_EQ(avisos.size(), 1u);
        Terminar_Historial(5000);
        EXPECT_EQ(Version_Esquema(Ruta()), 99);
        EXPECT_TRUE(Leer_Fichero(Ruta()) == antes) << "the file was written";
        EXPECT_TRUE(Apartados(datos.Ruta() + "/parlox").empty()) << "the file was set aside";
    }
}

// The record of the reservation beside the file, as the tests write it: the author id in hex and
// the numbers reserved.
static void Anotar(const std::string &ruta, const std::string &autor, guint64 reservada)
{
    Escribir_Fichero(ruta + ".reserva", Hex(autor) + " " + std::to_string(reservada) + "\n");
}

// A file put back from a backup holds a lower reservation than the numbers used since: its id is
// not used again (a new one is drawn, with nothing reserved), its lines keep the old one, and the
// new id is kept from then on.
TEST_F(Historial, AFilePutBackFromABackupGetsANewAuthorIdOnce)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    const std::string yo = identidades[0].autor;
    const guint8 *autor = (const guint8 *)yo.data();
    Reservar_Secuencias(autor, 100);
    Guardar_Con_Id(LLAVE_A, "yo", "mia uno", yo, 1, g_get_real_time(), 1);
    ASSERT_TRUE(Vaciar_Historial(5000));
    Terminar_Historial(5000);
    const std::string copia = Leer_Fichero(Ruta());  // the backup

    EXPECT_EQ(Reabrir().autor, yo) << "a restart goes on";

    struct {
        const char *paso;
        guint64 reservar, devolver;  // 0: none
        bool restaurar;
        bool mismo;          // the same id as before the step
        guint64 reservada;   // handed over at the start after it
    } pasos[] = {
        {"numbers given back", 0, 1, false, true, 1},
        {"reserved past the backup's", 300, 0, false, true, 300},
        {"the backup put back", 0, 0, true, false, 0},
        {"the new id goes on", 100, 0, false, true, 100},
    };
    std::string antes = yo;
    for (auto &p : pasos) {
        SCOPED_TRACE(p.paso);
        const guint8 *este = (const guint8 *)antes.data();
        if (p.reservar) {
            reservas.clear();
            Reservar_Secuencias(este, p.reservar);
            ASSERT_TRUE(Esperar([] { return !reservas.empty(); }));
        }
        if (p.devolver)
            Devolver_Secuencias(este, p.devolver);
        ASSERT_TRUE(Vaciar_Historial(5000));
        Terminar_Historial(5000);
        if (p.restaurar)
            Escribir_Fichero(Ruta(), copia);
        Identidad id = Reabrir();
        EXPECT_EQ(id.con_reserva, 1);
        EXPECT_EQ(id.autor == antes, p.mismo);
        EXPECT_EQ(id.reservada, p.reservada);
        antes = id.autor;
    }
    EXPECT_NE(antes, yo);
    GPtrArray *lineas = Buscar_Historial(LLAVE_A, "mia", 0, 10);
    ASSERT_NE(lineas, nullptr);
    ASSERT_EQ(lineas->len, 1u);
    EXPECT_EQ(Autor(((Linea_Historial *)lineas->pdata[0])->autor), yo) << "the old id's line keeps it";
    Liberar_Lineas(lineas);
}

// The record beside the file as a stop between its two writes may leave it, or as a file from
// elsewhere finds it: the id goes on only when the record names it with at most the file's
// reservation. A record lower than the file (a reservation stored, the record not yet) is no
// restore; when a new id is drawn, it is recorded, so the next start goes on with it.
TEST_F(Historial, TheAuthorIdGoesOnOnlyWhenTheRecordBesideTheFileAllowsIt)
{
    struct {
        const char *caso;
        int registro;  // 0: none, 1: the file's id, 2: another id, 3: unreadable
        guint64 anotada;
        bool mismo;
    } casos[] = {
        {"recorded as the file holds it", 1, 100, true},
        {"a raise stored, its record not yet", 1, 40, true},
        {"a giving back recorded, the file not yet", 1, 1, true},
        {"recorded above the file: a backup put back", 1, 101, false},
        {"no record: a file from elsewhere, or the record lost", 0, 0, false},
        {"the record of another id", 2, 0, false},
        {"a record that cannot be read", 3, 0, false},
    };
    for (auto &c : casos) {
        SCOPED_TRACE(c.caso);
        Identidad id = Reabrir();
        ASSERT_EQ(id.con_reserva, 1);
        reservas.clear();
        Reservar_Secuencias((const guint8 *)id.autor.data(), id.reservada + 100);
        ASSERT_TRUE(Esperar([] { return !reservas.empty(); }));
        Terminar_Historial(5000);
        guint64 reservada = id.reservada + 100;
        guint64 anotada = c.anotada == 101 ? reservada + 1 : c.anotada == 100 ? reservada : c.anotada;
        std::string registro = Ruta() + ".reserva";
        if (c.registro == 0)
            unlink(registro.c_str());
        else if (c.registro == 1)
            Anotar(Ruta(), id.autor, anotada);
        else if (c.registro == 2)
            Anotar(Ruta(), Autor_De('o'), anotada);
        else
            Escribir_Fichero(registro, "no es un registro");
        Identidad despues = Reabrir();
        EXPECT_EQ(despues.autor == id.autor, c.mismo);
        EXPECT_EQ(despues.reservada, c.mismo ? reservada : 0u);
        EXPECT_EQ(Reabrir().autor, despues.autor) << "taken for a restore again";
    }
}

// "Borrar historial" draws a new id: nothing of the old one is numbered again, whatever the file
// still holds of it; its lines in other rooms keep it.
TEST_F(Historial, ClearingARoomDrawsANewAuthorIdAndTheOldOnesLinesKeepIt)
{
    Abrir();
    ASSERT_TRUE(Esperar([] { return !identidades.empty(); }));
    const std::string yo = identidades[0].autor;
    Reservar_Secuencias((const guint8 *)yo.data(), 100);
    Guardar_Con_Id(LLAVE_B, "yo", "en la otra sala", yo, 1, g_get_real_time(), 1);
    Guardar_Con_Id(LLAVE_A, "yo", "en esta sala", yo, 2, g_get_real_time(), 1);
    ASSERT_TRUE(Vaciar_Historial(5000));
    EXPECT_EQ(Reabrir().autor, yo);
    Borrar_Historial(LLAVE_A);
    ASSERT_TRUE(Vaciar_Historial(10000));
    Identidad nueva = Reabrir();
    EXPECT_NE(nueva.autor, yo);
    EXPECT_EQ(nueva.reservada, 0u);
    EXPECT_EQ(nueva.ultima_secuencia, 0u);
    EXPECT_EQ(Reabrir(LLAVE_B).autor, nueva.autor) << "one id for the installation";
    GPtrArray *lineas = Buscar_Historial(LLAVE_B, "", 0, 10);
    ASSERT_NE(lineas, nullptr);
    ASSERT_EQ(lineas->len, 1u);
    EXPECT_EQ(Autor(((Linea_Historial *)lineas->pdata[0])->autor), yo);
    Liberar_Lineas(lineas);
}

// The window's search, off the main loop: the first row found comes at once, the rest in parts after
// it, in order and each once; a newer search ends the one before, none of whose parts comes after.
struct Partes {
    std::vector<std::vector<std::string>> textos;  // of each part
    int estado = -1;
};

static void Tomar_Parte(GPtrArray *lineas, Estado_Busqueda estado, gpointer datos)
{
    auto *p = (Partes *)datos;
    EXPECT_EQ(p->estado, -1) << "a part after the last";
    std::vector<std::string> textos;
    for (guint i = 0; i < lineas->len; i++)
        textos.push_back(((Linea_Historial *)lineas->pdata[i])->texto);
    p->textos.push_back(textos);
    if (estado != BUSQUEDA_SIGUE)
        p->estado = estado;
}

TEST_F(Historial, TheWindowsSearchHandsItsRowsInPartsAndANewOneEndsTheOneBefore)
{
    Abrir();
    for (int i = 0; i < 30; i++)
        Guardar_Linea(LLAVE_A, "ana", ((i % 3 ? "par " : "trio par ") + std::to_string(i)).c_str(), 1, 0);
    ASSERT_TRUE(Vaciar_Historial(5000));
    ASSERT_TRUE(Esperar([this] { return Buscar("").size() == 30; }));

    struct {
        const char *busqueda;
        gint64 antes;
        int n;
    } casos[] = {{"par", 0, 50}, {"trio", 0, 50}, {"", 0, 7}, {"par", 20, 50}, {"nada", 0, 50}};
    for (auto &c : casos) {
        SCOPED_TRACE(c.busqueda);
        GPtrArray *esperadas = Buscar_Historial(LLAVE_A, c.busqueda, c.antes, c.n);
        ASSERT_NE(esperadas, nullptr);
        std::vector<std::string> todas;
        for (guint i = 0; i < esperadas->len; i++)
            todas.push_back(((Linea_Historial *)esperadas->pdata[i])->texto);
        Liberar_Lineas(esperadas);
        Partes partes;
        Buscar_En_Segundo_Plano(LLAVE_A, c.busqueda, c.antes, c.n, Tomar_Parte, &partes);
        bool acabada = Esperar([&] { return partes.estado != -1; });
        if (!acabada)
            Cancelar_Busqueda();
        ASSERT_TRUE(acabada);
        EXPECT_EQ(partes.estado, BUSQUEDA_HECHA);
        std::vector<std::string> juntas;
        for (auto &p : partes.textos)
            juntas.insert(juntas.end(), p.begin(), p.end());
        EXPECT_EQ(juntas, todas);
        if (todas.size() > 1) {
            EXPECT_GE(partes.textos.size(), 2u);
            EXPECT_EQ(partes.textos[0].size(), 1u) << "the first row waited for others";
        }
    }

    // One search after another: only the last one's parts come, also those of the first that were
    // found and waiting for the main loop when the second began.
    Partes primera, segunda;
    Buscar_En_Segundo_Plano(LLAVE_A, "par", 0, 50, Tomar_Parte, &primera);
    g_usleep(300 * 1000);  // the main loop does not turn: the first one's parts wait for it
    Buscar_En_Segundo_Plano(LLAVE_A, "trio", 0, 50, Tomar_Parte, &segunda);
    bool acabada = Esperar([&] { return segunda.estado != -1; });
    Iterar_Bucle(200);
    Cancelar_Busqueda();
    ASSERT_TRUE(acabada);
    EXPECT_TRUE(primera.textos.empty()) << "a part of the search before came";
    EXPECT_EQ(segunda.estado, BUSQUEDA_HECHA);
    // Closed: it says at once that nothing can be read.
    Terminar_Historial(5000);
    Partes cerrada;
    Buscar_En_Segundo_Plano(LLAVE_A, "par", 0, 50, Tomar_Parte, &cerrada);
    ASSERT_TRUE(Esperar([&] { return cerrada.estado != -1; }));
    EXPECT_EQ(cerrada.estado, BUSQUEDA_FALLIDA);
    EXPECT_TRUE(cerrada.textos.size() == 1 && cerrada.textos[0].empty());
}
