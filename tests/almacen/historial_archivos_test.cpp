#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "entorno.hpp"
#include "historial.hpp"
#include "historial_archivos.hpp"
#include "historial_lineas.hpp"

static const char LLAVE_A[] = "Clave_sala_A";
static const char LLAVE_B[] = "Clave_sala_B";

static std::string Id(char c) { return std::string(LONG_OFERTA_HISTORIAL, c); }
static const guint8 *Bytes(const std::string &s) { return (const guint8 *)s.data(); }

static std::string Cadena(GBytes *b)
{
    gsize largo = 0;
    const char *datos = (const char *)g_bytes_get_data(b, &largo);
    return std::string(datos != NULL ? datos : "", largo);
}

static GBytes *Trozo(const std::string &s) { return g_bytes_new(s.data(), s.size()); }

// What a read handed over, in plain values.
struct Vista {
    std::string autor;
    gint64 recibida;
    std::string anuncio;
    bool operator==(const Vista &) const = default;
};
struct Propia {
    std::string manifiesto, origen;
    bool operator==(const Propia &) const = default;
};
struct Toma {
    std::string destino;
    int estado;
    std::string datos;
    std::set<guint32> bloques;
    bool operator==(const Toma &) const = default;
};
struct Leido {
    std::map<std::string, Vista> vistas;  // by offer id
    std::vector<std::string> orden_vistas;
    std::map<std::string, Propia> propias;
    std::map<std::string, Toma> tomas;
    size_t largo_bits_max = 0;
};

static std::ostream &operator<<(std::ostream &os, const Toma &t)
{
    os << "{" << t.destino << ", " << t.estado << ", " << t.datos.size() << " B, bloques";
    for (guint32 b : t.bloques)
        os << " " << b;
    return os << "}";
}
static std::ostream &operator<<(std::ostream &os, const Vista &v)
{
    return os << "{" << Hex(v.autor) << ", " << v.recibida << ", " << v.anuncio << "}";
}

static std::set<guint32> Bloques(GBytes *bits)
{
    std::set<guint32> bloques;
    std::string b = Cadena(bits);
    for (size_t i = 0; i < b.size() * 8; i++)
        if ((guint8)b[i / 8] & (1u << (i % 8)))
            bloques.insert((guint32)i);
    return bloques;
}

static std::vector<Leido> lecturas;

static void Recibir(const Archivos_Historial *a, gpointer datos)
{
    EXPECT_EQ(datos, (gpointer)&lecturas) << "the read came with other data than it was asked with";
    Leido l;
    for (guint i = 0; i < a->vistas->len; i++) {
        auto *v = (Oferta_Vista_Historial *)a->vistas->pdata[i];
        std::string id((const char *)v->oferta, LONG_OFERTA_HISTORIAL);
        l.vistas[id] = {std::string((const char *)v->autor, LONG_AUTOR_HISTORIAL), v->recibida, Cadena(v->anuncio)};
        l.orden_vistas.push_back(id);
    }
    for (guint i = 0; i < a->propias->len; i++) {
        auto *p = (Oferta_Propia_Historial *)a->propias->pdata[i];
        l.propias[std::string((const char *)p->oferta, LONG_OFERTA_HISTORIAL)] = {Cadena(p->manifiesto),
                                                                                  Cadena(p->origen)};
    }
    for (guint i = 0; i < a->tomas->len; i++) {
        auto *t = (Toma_Historial *)a->tomas->pdata[i];
        l.tomas[std::string((const char *)t->oferta, LONG_OFERTA_HISTORIAL)] = {t->destino, t->estado, Cadena(t->datos),
                                                                                Bloques(t->bloques)};
        l.largo_bits_max = std::max(l.largo_bits_max, (size_t)g_bytes_get_size(t->bloques));
    }
    lecturas.push_back(l);
}

static void Guardar_Oferta(const char *llave, const std::string &id, char autor, gint64 recibida, const std::string &anuncio)
{
    GBytes *b = Trozo(anuncio);
    Archivos_Guardar_Oferta(llave, Bytes(id), Bytes(std::string(LONG_AUTOR_HISTORIAL, autor)), recibida, b);
    g_bytes_unref(b);
}

static void Guardar_Propia(const char *llave, const std::string &id, const std::string &manifiesto,
                           const std::string &origen)
{
    GBytes *m = Trozo(manifiesto), *o = Trozo(origen);
    Archivos_Guardar_Propia(llave, Bytes(id), m, o);
    g_bytes_unref(m);
    g_bytes_unref(o);
}

static void Guardar_Toma(const char *llave, const std::string &id, const char *destino, int estado,
                         const std::string &datos)
{
    GBytes *d = Trozo(datos);
    Archivos_Guardar_Toma(llave, Bytes(id), destino, estado, d);
    g_bytes_unref(d);
}

static const gint64 HORA = (gint64)3600 * G_USEC_PER_SEC;

// Every test has a data directory of its own (XDG_DATA_HOME), so the database starts absent.
class Historial_Archivos : public testing::Test {
protected:
    void SetUp() override
    {
        setenv("XDG_DATA_HOME", datos.Ruta().c_str(), 1);
        lecturas.clear();
    }
    void TearDown() override
    {
        Terminar_Historial(2000);
        Iterar_Bucle();
        unsetenv("XDG_DATA_HOME");
    }
    std::string Ruta() { return datos.Ruta() + "/parlox/historial.sqlite3"; }
    void Abrir(const char *llave = LLAVE_A)
    {
        Iniciar_Historial(llave, NULL, NULL);
        ASSERT_TRUE(Historial_Abierto());
    }
    // The room's transfers as a read hands them over; exactly one read must come.
    Leido Leer(const char *llave = LLAVE_A)
    {
        lecturas.clear();
        Archivos_Leer(llave, Recibir, &lecturas);
        EXPECT_TRUE(Esperar([] { return !lecturas.empty(); })) << "no read came";
        Iterar_Bucle(50);
        EXPECT_EQ(lecturas.size(), 1u) << "one read, one answer";
        return lecturas.empty() ? Leido{} : lecturas[0];
    }
    // Closes (writing what waits) and opens again, as a restart would.
    void Reabrir(const char *llave = LLAVE_A)
    {
        Terminar_Historial(5000);
        Abrir(llave);
    }
    // SQL on the file while the history is closed.
    void Sql(const char *sql)
    {
        sqlite3 *db;
        ASSERT_EQ(sqlite3_open(Ruta().c_str(), &db), SQLITE_OK);
        char *error = NULL;
        EXPECT_EQ(sqlite3_exec(db, sql, NULL, NULL, &error), SQLITE_OK) << (error ? error : "") << "\n" << sql;
        sqlite3_free(error);
        sqlite3_close(db);
    }
    long long Contar(const char *sql)
    {
        sqlite3 *db;
        sqlite3_stmt *c;
        long long n = -1;
        if (sqlite3_open_v2(Ruta().c_str(), &db, SQLITE_OPEN_READONLY, NULL) == SQLITE_OK &&
            sqlite3_prepare_v2(db, sql, -1, &c, NULL) == SQLITE_OK) {
            if (sqlite3_step(c) == SQLITE_ROW)
                n = sqlite3_column_int64(c, 0);
            sqlite3_finalize(c);
        }
        sqlite3_close(db);
        return n;
    }
    Directorio_Temporal datos;
};

// Everything kept of the room's transfers comes back after a restart, as it was last saved, and
// each room's stays its own.
TEST_F(Historial_Archivos, TheRoomsTransfersComeBackAfterARestartAsLastSaved)
{
    Abrir();
    gint64 ahora = g_get_real_time();
    // A manifest of a few megabytes (a folder of thousands of entries) and bytes of every value.
    std::string manifiesto;
    for (int i = 0; i < 3 * 1024 * 1024; i++)
        manifiesto += (char)(i * 7 + i / 251);
    std::string binario("\0\1\xff\x80 origen", 12);

    Guardar_Oferta(LLAVE_A, Id('a'), 'p', ahora - 2 * HORA, "anuncio a");
    Guardar_Oferta(LLAVE_A, Id('b'), 'q', ahora - HORA, "anuncio b");
    // Announced again later by another: the announcement changes, the first receipt stays.
    Guardar_Oferta(LLAVE_A, Id('a'), 'r', ahora, "anuncio a de nuevo");
    Guardar_Oferta(LLAVE_B, Id('z'), 'p', ahora, "de la otra sala");
    Guardar_Propia(LLAVE_A, Id('b'), manifiesto, binario);
    Guardar_Propia(LLAVE_A, Id('c'), "viejo", "viejo");
    Guardar_Propia(LLAVE_A, Id('c'), "manifiesto c", "");  // replaces
    Guardar_Toma(LLAVE_A, Id('a'), "/home/ana/Descargas/Pepe ñandú", 1, binario);
    for (guint32 b : {0u, 7u, 8u, 1000u, MAX_BLOQUES_HISTORIAL - 1, MAX_BLOQUES_HISTORIAL, 0xFFFFFFFFu})
        Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('a')), b);
    // A taking saved again keeps its blocks.
    Guardar_Toma(LLAVE_A, Id('a'), "/home/ana/Descargas/otra", 2, "nuevo estado");
    Guardar_Toma(LLAVE_A, Id('d'), "", 0, "");
    Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('d')), 3);
    Guardar_Toma(LLAVE_B, Id('z'), "/b", 5, "b");
    Archivos_Marcar_Bloque(LLAVE_B, Bytes(Id('z')), 1);

    for (int vez = 0; vez < 2; vez++) {
        SCOPED_TRACE(vez == 0 ? "read while open" : "read after a restart");
        if (vez == 1)
            Reabrir();
        Leido a = Leer(LLAVE_A);
        EXPECT_EQ(a.vistas, (std::map<std::string, Vista>{
                                {Id('a'), {std::string(16, 'r'), ahora - 2 * HORA, "anuncio a de nuevo"}},
                                {Id('b'), {std::string(16, 'q'), ahora - HORA, "anuncio b"}}}));
        EXPECT_EQ(a.orden_vistas, (std::vector<std::string>{Id('a'), Id('b')})) << "oldest received first";
        ASSERT_EQ(a.propias.size(), 2u);
        EXPECT_TRUE(a.propias[Id('b')].manifiesto == manifiesto) << "the manifest changed on its way";
        EXPECT_EQ(a.propias[Id('b')].origen, binario);
        EXPECT_EQ(a.propias[Id('c')], (Propia{"manifiesto c", ""}));
        EXPECT_EQ(a.tomas, (std::map<std::string, Toma>{
                               {Id('a'), {"/home/ana/Descargas/otra", 2, "nuevo estado",
                                          {0, 7, 8, 1000, MAX_BLOQUES_HISTORIAL - 1}}},
                               {Id('d'), {"", 0, "", {3}}}}));
        EXPECT_EQ(a.largo_bits_max, (size_t)MAX_BLOQUES_HISTORIAL / 8) << "a mark past the last block widened the map";
        Leido b = Leer(LLAVE_B);
        EXPECT_EQ(b.vistas, (std::map<std::string, Vista>{{Id('z'), {std::string(16, 'p'), ahora, "de la otra sala"}}}));
        EXPECT_TRUE(b.propias.empty());
        EXPECT_EQ(b.tomas, (std::map<std::string, Toma>{{Id('z'), {"/b", 5, "b", {1}}}}));
        EXPECT_TRUE(Leer("Clave_sin_nada").tomas.empty());
    }

    // Deleting takes what it names and nothing else, nor another room's.
    struct {
        const char *que;
        char oferta;
        int borrar;
        size_t vistas, propias, tomas;
    } casos[] = {
        {"the announcement alone", 'a', ARCHIVOS_VISTA, 1, 2, 2},
        {"the own offer alone", 'c', ARCHIVOS_PROPIA, 1, 1, 2},
        {"the taking alone", 'd', ARCHIVOS_TOMA, 1, 1, 1},
        {"all of an offer never kept", 'x', ARCHIVOS_TODO, 1, 1, 1},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.que);
        Archivos_Borrar(LLAVE_A, Bytes(Id(caso.oferta)), caso.borrar);
        Leido a = Leer(LLAVE_A);
        EXPECT_EQ(a.vistas.size(), caso.vistas);
        EXPECT_EQ(a.propias.size(), caso.propias);
        EXPECT_EQ(a.tomas.size(), caso.tomas);
    }
    Archivos_Borrar(LLAVE_A, Bytes(Id('b')), ARCHIVOS_TODO);
    Archivos_Borrar(LLAVE_A, Bytes(Id('a')), ARCHIVOS_TODO);
    Reabrir();
    Leido a = Leer(LLAVE_A);
    EXPECT_TRUE(a.vistas.empty() && a.propias.empty() && a.tomas.empty());
    EXPECT_EQ(Leer(LLAVE_B).tomas.size(), 1u);
    Terminar_Historial(5000);
    EXPECT_EQ(Contar("SELECT count(*) FROM bloques_tomados"), 1) << "a deleted taking left its blocks behind";
}

// Marks coming one at a time, about as fast as blocks are verified, go in a few at a time; those
// that still wait at quit go in on the way out.
TEST_F(Historial_Archivos, MarksGoInAFewAtATimeAndTheLastOnesAtQuit)
{
    Abrir();
    Guardar_Toma(LLAVE_A, Id('m'), "/d", 1, "");
    Terminar_Historial(5000);
    // Every write of an offer's blocks counted on the file itself.
    Sql("CREATE TABLE escrituras(n); CREATE TRIGGER contar AFTER UPDATE ON bloques_tomados"
        " BEGIN INSERT INTO escrituras VALUES (1); END;");
    Abrir();
    const int N = 100;
    gint64 inicio = g_get_monotonic_time();
    for (int i = 0; i < N; i++) {
        Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('m')), (guint32)i);
        Iterar_Bucle(5);
    }
    gint64 ms = (g_get_monotonic_time() - inicio) / 1000;
    Terminar_Historial(5000);  // right after the last mark
    long long escrituras = Contar("SELECT count(*) FROM escrituras");
    // One write per MS_AGRUPAR_MARCAS at most, however long the marks took; twice that allowed.
    EXPECT_LE(escrituras, ms / (MS_AGRUPAR_MARCAS / 2) + 2) << "in " << ms << " ms";
    EXPECT_GE(escrituras, 1);
    Abrir();
    std::set<guint32> todos;
    for (int i = 0; i < N; i++)
        todos.insert((guint32)i);
    EXPECT_EQ(Leer().tomas[Id('m')].bloques, todos) << "a mark was lost at quit";

    // A burst, such as a whole range verified at once, is a single write; what waits of it is no
    // line waiting (the history window waits for those after a deletion).
    long long antes = Contar("SELECT count(*) FROM escrituras");
    for (int i = N; i < 20 * N; i++)
        Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('m')), (guint32)i);
    EXPECT_EQ(Lineas_En_Espera(), 0);
    Guardar_Linea(LLAVE_A, "ana", "hola", 1, 0);
    Guardar_Linea(LLAVE_A, "ana", "adios", 1, 0);
    EXPECT_TRUE(Esperar([] { return Lineas_En_Espera() == 0; }, 5000));
    ASSERT_TRUE(Vaciar_Historial(5000));
    EXPECT_LE(Contar("SELECT count(*) FROM escrituras") - antes, 2);
    EXPECT_EQ(Leer().tomas[Id('m')].bloques.size(), (size_t)20 * N);
}

// A mark queued after its taking was deleted is left out, whether or not the offer is taken again
// after it: a deleted taking never comes back with blocks it no longer holds.
TEST_F(Historial_Archivos, MarksAfterATakingWasDeletedDoNotBringItBack)
{
    struct {
        const char *que;
        bool tomada_otra_vez;
        std::map<std::string, Toma> quedan;
    } casos[] = {
        {"deleted", false, {}},
        {"taken again", true, {{Id('m'), {"/otra", 2, "", {30}}}}},
    };
    for (const auto &caso : casos) {
        SCOPED_TRACE(caso.que);
        Abrir();
        // All queued in one turn: the worker takes them together.
        Guardar_Toma(LLAVE_A, Id('m'), "/d", 1, "");
        for (guint32 i = 0; i < 10; i++)
            Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('m')), i);
        Archivos_Borrar(LLAVE_A, Bytes(Id('m')), ARCHIVOS_TOMA);
        for (guint32 i = 10; i < 20; i++)
            Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('m')), i);
        if (caso.tomada_otra_vez) {
            Guardar_Toma(LLAVE_A, Id('m'), "/otra", 2, "");
            Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('m')), 30);
        }
        EXPECT_EQ(Leer().tomas, caso.quedan);
        Terminar_Historial(5000);
        EXPECT_EQ(Contar("SELECT count(*) FROM bloques_tomados"), (long long)caso.quedan.size());
        Abrir();
        EXPECT_EQ(Leer().tomas, caso.quedan) << "after a restart";
        Archivos_Borrar(LLAVE_A, Bytes(Id('m')), ARCHIVOS_TODO);
        Terminar_Historial(5000);
    }
}

// A copy killed (SIGKILL) while it marks blocks at twice the rate blocks are verified keeps every
// mark but those of its last moments, and those it keeps are the first ones, with no gap.
TEST_F(Historial_Archivos, ACopyKilledMidTransferKeepsEveryMarkButItsLastFew)
{
    const guint32 N = 300, PERDIBLES = 100;  // 0.5 s of marks at the child's pace
    int tubo[2];
    ASSERT_EQ(pipe(tubo), 0);
    fflush(stdout);
    pid_t hijo = fork();
    ASSERT_NE(hijo, -1);
    if (hijo == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(tubo[0]);
        Iniciar_Historial(LLAVE_A, NULL, NULL);
        Guardar_Toma(LLAVE_A, Id('k'), "/d", 1, "");
        for (guint32 i = 0;; i++) {
            Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('k')), i % MAX_BLOQUES_HISTORIAL);
            if (write(tubo[1], &i, sizeof i) != sizeof i)
                _exit(1);
            g_usleep(5000);
        }
    }
    close(tubo[1]);
    guint32 ultimo = 0;
    bool llegado = false;
    for (;;) {
        struct pollfd p = {tubo[0], POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0 || read(tubo[0], &ultimo, sizeof ultimo) != sizeof ultimo)
            break;
        if (ultimo + 1 >= N) {
            llegado = true;
            break;
        }
    }
    kill(hijo, SIGKILL);
    int estado;
    ASSERT_EQ(waitpid(hijo, &estado, 0), hijo);
    close(tubo[0]);
    ASSERT_TRUE(llegado) << "the child stopped marking at " << ultimo;
    ASSERT_TRUE(WIFSIGNALED(estado)) << estado;

    Abrir();
    std::set<guint32> bloques = Leer().tomas[Id('k')].bloques;
    guint32 seguidos = 0;
    while (bloques.count(seguidos))
        seguidos++;
    EXPECT_EQ(bloques.size(), seguidos) << "marks on the file past a gap";
    EXPECT_GE(seguidos + PERDIBLES, N) << "of " << N << " marks only " << seguidos << " were on the file";
}

// A seen offer neither own nor taken is dropped a day after its receipt, and past the latest
// MAX_OFERTAS_VISTAS; one taken stays until its taking is deleted, then goes with the others.
TEST_F(Historial_Archivos, SeenOffersGoADayAfterTheirReceiptUnlessOwnOrTaken)
{
    Abrir();
    gint64 ahora = g_get_real_time();
    struct {
        const char *llave;
        char id;
        gint64 recibida;
        bool propia, tomada, queda;
    } ofertas[] = {
        {LLAVE_A, 'v', ahora - 25 * HORA, false, false, false},
        {LLAVE_A, 'w', ahora - 25 * HORA, false, true, true},
        {LLAVE_A, 'x', ahora - 48 * HORA, true, false, true},
        {LLAVE_A, 'y', ahora - 23 * HORA, false, false, true},
        {LLAVE_A, 'f', ahora + HORA, false, false, true},  // this clock set back since
        {LLAVE_B, 'o', ahora - 25 * HORA, false, false, false},
        {LLAVE_B, 'p', ahora - HORA, false, false, true},
    };
    for (const auto &o : ofertas) {
        if (o.propia)
            Guardar_Propia(o.llave, Id(o.id), "m", "o");
        if (o.tomada)
            Guardar_Toma(o.llave, Id(o.id), "/d", 1, "");
        Guardar_Oferta(o.llave, Id(o.id), 'a', o.recibida, "anuncio");
    }
    Reabrir();
    for (const char *llave : {LLAVE_A, LLAVE_B}) {
        SCOPED_TRACE(llave);
        std::set<std::string> esperadas, leidas;
        for (const auto &o : ofertas)
            if (o.queda && o.llave == llave)
                esperadas.insert(Id(o.id));
        for (const auto &v : Leer(llave).vistas)
            leidas.insert(v.first);
        EXPECT_EQ(leidas, esperadas);
    }
    Archivos_Borrar(LLAVE_A, Bytes(Id('w')), ARCHIVOS_TOMA);
    EXPECT_EQ(Leer().vistas.count(Id('w')), 0u) << "no longer taken, past its day";

    // Of many, the latest received stay; own and taken ones do not count.
    auto numerada = [](int i) {
        char id[LONG_OFERTA_HISTORIAL] = {};
        g_snprintf(id, sizeof id, "n%d", i);
        return std::string(id, sizeof id);
    };
    for (int i = 0; i < MAX_OFERTAS_VISTAS + 5; i++)
        Guardar_Oferta(LLAVE_B, numerada(i), 'a', ahora - HORA + i, "anuncio");
    Leido b = Leer(LLAVE_B);
    EXPECT_EQ(b.vistas.size(), (size_t)MAX_OFERTAS_VISTAS);
    ASSERT_FALSE(b.orden_vistas.empty());
    EXPECT_EQ(b.orden_vistas[0], numerada(5)) << "not the oldest went";
    EXPECT_EQ(Leer(LLAVE_A).vistas.count(Id('x')), 1u) << "another room's lost an own one";
}

// Every call of the module, for a history that takes none of them.
static void Pedir_De_Todo()
{
    Guardar_Oferta(LLAVE_A, Id('e'), 'a', g_get_real_time(), "anuncio");
    Guardar_Propia(LLAVE_A, Id('e'), "m", "o");
    Guardar_Toma(LLAVE_A, Id('e'), "/d", 1, "");
    for (guint32 i = 0; i < 50; i++)
        Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('e')), i);
    Archivos_Borrar(LLAVE_A, Bytes(Id('a')), ARCHIVOS_TODO);
}

// With the history off the calls do nothing, and a read is answered with nothing on the main loop.
TEST_F(Historial_Archivos, WithTheHistoryOffAReadIsAnsweredWithNothing)
{
    Pedir_De_Todo();
    Leido l = Leer();
    EXPECT_TRUE(l.vistas.empty() && l.propias.empty() && l.tomas.empty());
    EXPECT_FALSE(g_file_test((datos.Ruta() + "/parlox").c_str(), G_FILE_TEST_EXISTS));
}

// A later version's file is read-only for this run: its transfers are not handed over, nothing
// asked of it is written, and nothing waits for it.
TEST_F(Historial_Archivos, AFileOfALaterSchemaTakesNothingAndAnswersWithNothing)
{
    Abrir();
    Guardar_Oferta(LLAVE_A, Id('a'), 'a', g_get_real_time(), "anuncio");
    Guardar_Toma(LLAVE_A, Id('a'), "/d", 1, "");
    Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('a')), 1);
    Terminar_Historial(5000);
    Sql("PRAGMA user_version = 99");
    const std::string antes = Leer_Fichero(Ruta());
    Abrir();
    Pedir_De_Todo();
    Leido l = Leer();
    EXPECT_TRUE(l.vistas.empty() && l.propias.empty() && l.tomas.empty());
    EXPECT_TRUE(Vaciar_Historial(5000)) << "orders wait on a file that takes none";
    Terminar_Historial(5000);
    EXPECT_TRUE(Leer_Fichero(Ruta()) == antes) << "the file was written";
}

// A file that cannot be opened answers a read with nothing at once; what waits to be written stays
// and goes in once the file can be made.
TEST_F(Historial_Archivos, AFileThatCannotBeOpenedAnswersAReadWithNothing)
{
    ASSERT_EQ(g_mkdir_with_parents(Ruta().c_str(), 0700), 0);  // a directory where the file goes
    Abrir();
    Guardar_Toma(LLAVE_A, Id('a'), "/d", 1, "");
    Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('a')), 4);
    Leido l = Leer();
    EXPECT_TRUE(l.vistas.empty() && l.propias.empty() && l.tomas.empty());
    ASSERT_EQ(g_rmdir(Ruta().c_str()), 0);
    ASSERT_TRUE(Vaciar_Historial(10000)) << "what waited never went in";
    EXPECT_EQ(Leer().tomas, (std::map<std::string, Toma>{{Id('a'), {"/d", 1, "", {4}}}}));
}

// A file of the version before file transfers is brought to this one with its lines as they were,
// and keeps transfers from then on. (The build before opens such a file read-only, as any later
// version's.)
TEST_F(Historial_Archivos, AFileOfTheVersionBeforeTransfersIsMigratedAndKeepsItsLines)
{
    Abrir();
    Guardar_Linea(LLAVE_A, "ana", "de antes", 1, 0);
    Terminar_Historial(5000);
    // What the version before left: its four migrations, none of the transfers' tables.
    Sql("DROP TABLE ofertas_vistas; DROP TABLE ofertas_propias; DROP TABLE tomas; DROP TABLE bloques_tomados;"
        " PRAGMA user_version = 4;");
    Abrir();
    Guardar_Toma(LLAVE_A, Id('a'), "/d", 1, "");
    Archivos_Marcar_Bloque(LLAVE_A, Bytes(Id('a')), 2);
    Reabrir();
    EXPECT_EQ(Leer().tomas, (std::map<std::string, Toma>{{Id('a'), {"/d", 1, "", {2}}}}));
    GPtrArray *lineas = Buscar_Historial(LLAVE_A, "antes", 0, 10);
    ASSERT_NE(lineas, nullptr);
    ASSERT_EQ(lineas->len, 1u);
    EXPECT_STREQ(((Linea_Historial *)lineas->pdata[0])->texto, "de antes");
    Liberar_Lineas(lineas);
    Terminar_Historial(5000);
    EXPECT_EQ(Contar("PRAGMA user_version"), 5);
}
