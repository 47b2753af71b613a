// Reconciliation between simulated copies in one process: each copy has its own state of the module
// (swapped in with Conciliacion_Cambiar), and everything that passes between two copies goes as
// the bytes of frames, read back by the frame reader, as over a link.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "conciliacion.hpp"
#include "tramas.hpp"

constexpr std::int64_t HORA = 3600LL * 1000000;
constexpr std::int64_t T0 = 1800000000LL * 1000000;  // "now" of every simulated copy

static Id_Autor Id(std::uint32_t n)
{
    Id_Autor id;
    memset(id.b, 0x5a, sizeof id.b);
    memcpy(id.b, &n, sizeof n);
    return id;
}

static bool operator<(const Id_Autor &a, const Id_Autor &b)
{
    return memcmp(a.b, b.b, LONG_AUTOR) < 0;
}

static bool operator==(const Id_Autor &a, const Id_Autor &b)
{
    return memcmp(a.b, b.b, LONG_AUTOR) == 0;
}

static Linea_Trama Linea(const Id_Autor &autor, std::uint64_t secuencia, std::int64_t momento)
{
    Linea_Trama l;
    memset(&l, 0, sizeof l);
    l.autor = autor;
    l.secuencia = secuencia;
    l.momento = momento;
    l.recibida = momento;
    g_strlcpy(l.nick, "nick", sizeof l.nick);
    g_snprintf(l.texto, sizeof l.texto, "linea %llu", (unsigned long long)secuencia);
    return l;
}

struct Copia {
    Conciliacion_Estado *estado;
    Id_Autor id;
    std::vector<Linea_Trama> mostradas;  // taken as new: what the conversation would show
};

static std::set<Conciliacion_Estado *> de_copias;  // the states that belong to a live copy

static void Activar(Copia &c)
{
    // The state given back is another copy's, or an empty one left outside every copy.
    Conciliacion_Estado *antes = Conciliacion_Cambiar(c.estado);
    if (antes != c.estado && !de_copias.count(antes))
        Conciliacion_Liberar(antes);
}

typedef std::vector<std::uint8_t> Bytes;

struct Lectura {
    Copia *copia;
    std::vector<Entrada_Resumen> resumen;
    int rechazadas = 0;
};

// The receiving end: lines go to the reconciliation, a summary is kept for the caller.
static int Al_Leer(void *datos, std::uint8_t tipo, const std::uint8_t *carga, std::size_t largo)
{
    Lectura *r = (Lectura *)datos;
    if (tipo == TRAMA_LINEA) {
        Linea_Trama l;
        if (!Leer_Linea(carga, largo, &l))
            return -1;
        l.recibida = l.momento;  // every simulated clock is right
        Toma_Linea t = Conciliacion_Tomar(&l);
        if (t == LINEA_NUEVA)
            r->copia->mostradas.push_back(l);
        if (t == LINEA_RECHAZADA)
            r->rechazadas++;
    } else if (tipo == TRAMA_RESUMEN) {
        r->resumen.resize(MAX_AUTORES);
        int n = Leer_Resumen(carga, largo, r->resumen.data(), MAX_AUTORES);
        if (n < 0)
            return -1;
        r->resumen.resize((std::size_t)n);
    }
    return 0;
}

// Delivers `flujo` to copy `c` through a frame reader, in pieces of 1000 bytes.
static Lectura Entregar(Copia &c, const Bytes &flujo)
{
    Activar(c);
    Lectura r;
    r.copia = &c;
    Lector_Tramas lector = {};
    for (std::size_t i = 0; i < flujo.size(); i += 1000)
        EXPECT_EQ(Tramas_Alimentar(&lector, flujo.data() + i, std::min<std::size_t>(1000, flujo.size() - i), Al_Leer, &r),
                  0);
    Tramas_Liberar(&lector);
    return r;
}

static void Anhadir_Linea(void *datos, const Linea_Trama *l)
{
    Bytes *flujo = (Bytes *)datos;
    std::uint8_t area[CABECERA_TRAMA + MAX_TRAMA];
    std::size_t n = Trama_Linea(l, area, sizeof area);
    ASSERT_GT(n, 0u);
    flujo->insert(flujo->end(), area, area + n);
}

static Bytes Resumen_De(Copia &c)
{
    Activar(c);
    std::vector<Entrada_Resumen> e(MAX_AUTORES);
    int n = Conciliacion_Resumen(e.data(), MAX_AUTORES);
    std::vector<std::uint8_t> area(CABECERA_TRAMA + MAX_TRAMA);
    std::size_t largo = Trama_Resumen(e.data(), n, area.data(), area.size());
    EXPECT_GT(largo, 0u);
    return Bytes(area.begin(), area.begin() + (std::ptrdiff_t)largo);
}

static std::map<Id_Autor, std::uint64_t> Resumen_Como_Mapa(Copia &c)
{
    Activar(c);
    std::vector<Entrada_Resumen> e(MAX_AUTORES);
    int n = Conciliacion_Resumen(e.data(), MAX_AUTORES);
    std::map<Id_Autor, std::uint64_t> m;
    for (int i = 0; i < n; i++)
        m[e[i].autor] = e[i].completo;
    return m;
}

// `a` sends its summary to `b`, `b` answers with what `a` lacks, `a` takes it. The lines sent.
static std::vector<Linea_Trama> Ronda(Copia &a, Copia &b, std::int64_t ahora = T0)
{
    Lectura resumen = Entregar(b, Resumen_De(a));
    Bytes respuesta;
    int n = Conciliacion_Faltan(resumen.resumen.data(), (int)resumen.resumen.size(), ahora, MAX_LINEAS_PONERSE_AL_DIA,
                                Anhadir_Linea, &respuesta);
    std::vector<Linea_Trama> enviadas;
    Lector_Tramas lector = {};
    Tramas_Alimentar(&lector, respuesta.data(), respuesta.size(),
                     [](void *d, std::uint8_t, const std::uint8_t *carga, std::size_t largo) {
                         Linea_Trama l;
                         EXPECT_EQ(Leer_Linea(carga, largo, &l), 1);
                         ((std::vector<Linea_Trama> *)d)->push_back(l);
                         return 0;
                     },
                     &enviadas);
    Tramas_Liberar(&lector);
    EXPECT_EQ((int)enviadas.size(), n);
    Entregar(a, respuesta);
    return enviadas;
}

// Rounds both ways over each link until a whole pass sends nothing; the number of passes, or -1
// when they never stop.
static int Converger(const std::vector<std::pair<Copia *, Copia *>> &enlaces, std::int64_t ahora = T0)
{
    for (int pasada = 1; pasada <= 50; pasada++) {
        std::size_t enviadas = 0;
        for (auto &e : enlaces) {
            enviadas += Ronda(*e.first, *e.second, ahora).size();
            enviadas += Ronda(*e.second, *e.first, ahora).size();
        }
        if (enviadas == 0)
            return pasada;
    }
    return -1;
}

// A line written on copy `c`, sent live to each of `a`.
static Linea_Trama Escribir(Copia &c, const char *texto, std::int64_t ahora, std::vector<Copia *> a = {})
{
    Activar(c);
    Linea_Trama l;
    Conciliacion_Linea_Propia("yo", texto, ahora, &l);
    Bytes flujo;
    Anhadir_Linea(&flujo, &l);
    for (Copia *otra : a)
        Entregar(*otra, flujo);
    return l;
}

static void Enviar_En_Vivo(Copia &c, const Linea_Trama &l)
{
    Bytes flujo;
    Anhadir_Linea(&flujo, &l);
    Entregar(c, flujo);
}

// Identities of what a copy showed, each counted.
static std::map<std::pair<Id_Autor, std::uint64_t>, int> Cuenta(const Copia &c)
{
    std::map<std::pair<Id_Autor, std::uint64_t>, int> m;
    for (const Linea_Trama &l : c.mostradas)
        m[{l.autor, l.secuencia}]++;
    return m;
}

class Sala : public ::testing::Test {
  protected:
    std::vector<Copia *> copias;

    Copia &Nueva(std::uint32_t n, std::uint64_t ultima = 0)
    {
        Copia *c = new Copia();
        c->id = Id(n);
        Conciliacion_Estado *antes = Conciliacion_Cambiar(NULL);
        Conciliacion_Iniciar(&c->id, ultima);
        c->estado = Conciliacion_Cambiar(antes);
        de_copias.insert(c->estado);
        copias.push_back(c);
        return *c;
    }

    void TearDown() override
    {
        Conciliacion_Estado *activo = Conciliacion_Cambiar(NULL);
        if (!de_copias.count(activo))
            Conciliacion_Liberar(activo);
        for (Copia *c : copias) {
            de_copias.erase(c->estado);
            Conciliacion_Liberar(c->estado);
            delete c;
        }
        copias.clear();
    }
};

TEST_F(Sala, OwnLinesAreNumberedOnFromTheLastAndNeverFollowWhatOthersClaim)
{
    Copia &a = Nueva(1, 41);
    Linea_Trama l = Escribir(a, "hola", T0);
    EXPECT_EQ(l.secuencia, 42u);
    EXPECT_EQ(memcmp(l.autor.b, a.id.b, LONG_AUTOR), 0);
    EXPECT_EQ(memcmp(Conciliacion_Autor_Propio()->b, a.id.b, LONG_AUTOR), 0);
    EXPECT_EQ(l.momento, T0);
    EXPECT_EQ(l.atrasada, 0);
    EXPECT_STREQ(l.texto, "hola");
    // A line of one's own from another copy: everything up to the last number counts as held.
    Linea_Trama perdida = Linea(a.id, 40, T0);
    EXPECT_EQ(Conciliacion_Tomar(&perdida), LINEA_REPETIDA);
    // A number of one's own never given is forged: taken, the next own line would look held.
    for (std::uint64_t falsa : {(std::uint64_t)43, (std::uint64_t)50, MAX_SECUENCIA}) {
        Linea_Trama l = Linea(a.id, falsa, T0);
        EXPECT_EQ(Conciliacion_Tomar(&l), LINEA_FALSA) << falsa;
    }
    EXPECT_EQ(Escribir(a, "otra", T0).secuencia, 43u);
    EXPECT_EQ(Conciliacion_Ultima_Propia(), 43u);
    // A nick too long for a frame is cut on a character boundary.
    Linea_Trama ll;
    std::string nick;
    for (int i = 0; i < 60; i++)
        nick += "ñ";
    Conciliacion_Linea_Propia(nick.c_str(), "x", T0, &ll);
    EXPECT_EQ(strlen(ll.nick), 98u);
    EXPECT_TRUE(g_utf8_validate(ll.nick, -1, NULL));
}

TEST_F(Sala, ALineCrossesTwoHopsAndEveryCopyShowsItOnce)
{
    // a - b - c in a row, and a triangle x - y - z where a line can arrive by two ways.
    Copia &a = Nueva(1), &b = Nueva(2), &c = Nueva(3);
    Escribir(a, "uno", T0 - 3 * HORA);
    Escribir(a, "dos", T0 - 2 * HORA, {&b});  // b got this one live, not the first
    Escribir(c, "de c", T0 - HORA);
    ASSERT_GT(Converger({{&a, &b}, {&b, &c}}), 0);
    auto ma = Resumen_Como_Mapa(a);
    EXPECT_EQ(ma, Resumen_Como_Mapa(b));
    EXPECT_EQ(ma, Resumen_Como_Mapa(c));
    EXPECT_EQ(ma[a.id], 2u);
    EXPECT_EQ(ma[c.id], 1u);
    for (auto [k, autores] : {std::pair<Copia *, int>{&a, 2}, {&b, 3}, {&c, 2}}) {
        Activar(*k);
        EXPECT_EQ(Conciliacion_Autores(), autores);  // one's own counts
    }
    EXPECT_EQ(c.mostradas.size(), 2u);
    EXPECT_EQ(b.mostradas.size(), 3u);
    for (const auto &[id, veces] : Cuenta(b))
        EXPECT_EQ(veces, 1);
    // What c shows of a is a's own text, marked as catch-up.
    for (const Linea_Trama &l : c.mostradas) {
        EXPECT_EQ(l.atrasada, 1);
        EXPECT_STREQ(l.texto, l.secuencia == 1 ? "uno" : "dos");
    }

    Copia &x = Nueva(10), &y = Nueva(11), &z = Nueva(12);
    for (int i = 0; i < 5; i++)
        Escribir(x, "triangulo", T0 - HORA + i, {&y});
    ASSERT_GT(Converger({{&x, &y}, {&y, &z}, {&z, &x}}), 0);
    // The same lines again, live and as catch-up, change nothing.
    for (std::uint64_t s = 1; s <= 5; s++) {
        Enviar_En_Vivo(z, Linea(x.id, s, T0));
        Enviar_En_Vivo(y, Linea(x.id, s, T0));
    }
    Activar(z);
    std::uint64_t version = Conciliacion_Version();
    Converger({{&x, &z}, {&y, &z}});
    Activar(z);
    EXPECT_EQ(Conciliacion_Version(), version);
    for (Copia *k : {&y, &z}) {
        auto cuenta = Cuenta(*k);
        EXPECT_EQ(cuenta.size(), 5u);
        for (const auto &[id, veces] : cuenta)
            EXPECT_EQ(veces, 1);
    }
}

TEST_F(Sala, ALateArrivalSettlesWhatNobodyServesAndTheSummariesAgree)
{
    struct Caso {
        const char *nombre;
        std::vector<std::int64_t> edades;  // of the author's lines 1, 2, ... before now
        std::set<std::uint64_t> servidas;   // the numbers the late copy gets
    } casos[] = {
        {"the oldest out of the day", {30 * HORA, 25 * HORA, 23 * HORA, HORA}, {3, 4}},
        // The author's clock went back: a line in the middle is out of the day, one before it in.
        {"a hole in the middle", {2 * HORA, 26 * HORA, 26 * HORA, HORA, HORA}, {1, 4, 5}},
        {"nothing out of the day", {3 * HORA, 2 * HORA}, {1, 2}},
    };
    for (const Caso &c : casos) {
        Copia &autor = Nueva(100), &guardian = Nueva(101), &tarde = Nueva(102);
        Activar(guardian);
        for (std::size_t i = 0; i < c.edades.size(); i++) {
            Linea_Trama l = Linea(autor.id, i + 1, T0 - c.edades[i]);
            ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA);
        }
        // The author is gone; the guardian held everything from it, the late copy nothing.
        ASSERT_GT(Converger({{&tarde, &guardian}}), 0) << c.nombre;
        std::set<std::uint64_t> servidas;
        for (const Linea_Trama &l : tarde.mostradas)
            servidas.insert(l.secuencia);
        EXPECT_EQ(servidas, c.servidas) << c.nombre;
        EXPECT_EQ(Resumen_Como_Mapa(tarde), Resumen_Como_Mapa(guardian)) << c.nombre;
        Activar(guardian);
        std::vector<Entrada_Resumen> e(MAX_AUTORES);
        int n = Conciliacion_Resumen(e.data(), MAX_AUTORES);
        Activar(tarde);
        EXPECT_EQ(Conciliacion_Nos_Falta(e.data(), n), 0) << c.nombre;
        // What was settled is held: arriving now, it is not shown.
        Activar(tarde);
        Linea_Trama vieja = Linea(autor.id, 2, T0 - 26 * HORA);
        EXPECT_EQ(Conciliacion_Tomar(&vieja), LINEA_REPETIDA) << c.nombre;
        TearDown();
    }
}

TEST_F(Sala, ACatchUpCarriesAtMostAThousandOldestFirstAndRoundsGoOnUntilAgreement)
{
    Copia &a = Nueva(1), &c = Nueva(3), &guardian = Nueva(2), &tarde = Nueva(4);
    // 1500 lines from a and 1000 from c, interleaved in time (c's every third slot), all held by
    // the guardian.
    std::vector<std::pair<std::int64_t, Linea_Trama>> todas;
    std::uint64_t na = 0, nc = 0;
    for (int i = 0; i < 2500; i++) {
        std::int64_t momento = T0 - 20 * HORA + i * 1000000LL;
        Linea_Trama l = i % 5 < 2 && nc < 1000 ? Linea(c.id, ++nc, momento) : Linea(a.id, ++na, momento);
        todas.push_back({momento, l});
    }
    Activar(guardian);
    // Given out of order: the guardian's catch-up must still be oldest first.
    for (auto i = todas.rbegin(); i != todas.rend(); ++i)
        ASSERT_EQ(Conciliacion_Tomar(&i->second), LINEA_NUEVA);
    std::vector<std::size_t> por_ronda;
    std::int64_t ultimo = INT64_MIN;
    for (;;) {
        std::vector<Linea_Trama> enviadas = Ronda(tarde, guardian);
        if (enviadas.empty())
            break;
        por_ronda.push_back(enviadas.size());
        for (const Linea_Trama &l : enviadas) {
            EXPECT_GE(l.momento, ultimo) << "not oldest first";
            ultimo = l.momento;
        }
        ASSERT_LT(por_ronda.size(), 10u);
    }
    EXPECT_EQ(por_ronda, (std::vector<std::size_t>{1000, 1000, 500}));
    EXPECT_EQ(tarde.mostradas.size(), 2500u);
    EXPECT_EQ(Resumen_Como_Mapa(tarde), Resumen_Como_Mapa(guardian));
    EXPECT_EQ(Resumen_Como_Mapa(tarde)[a.id], 1500u);
}

TEST_F(Sala, OnlyTheLastDayIsServed)
{
    Copia &guardian = Nueva(2);
    Id_Autor otro = Id(7);
    struct Caso {
        std::int64_t edad;
        bool servida;
    } casos[] = {
        {VENTANA_PONERSE_AL_DIA_US + 1, false},
        {VENTANA_PONERSE_AL_DIA_US, true},  // written exactly a day ago
        {HORA, true},
        {-HORA, true},  // the author's clock is ahead
    };
    Activar(guardian);
    std::uint64_t s = 0;
    for (const Caso &c : casos) {
        Linea_Trama l = Linea(otro, ++s, T0 - c.edad);
        Conciliacion_Tomar(&l);
    }
    std::vector<Linea_Trama> enviadas;
    int n = Conciliacion_Faltan(NULL, 0, T0, MAX_LINEAS_PONERSE_AL_DIA,
                                [](void *d, const Linea_Trama *l) { ((std::vector<Linea_Trama> *)d)->push_back(*l); },
                                &enviadas);
    ASSERT_EQ(n, (int)enviadas.size());
    std::set<std::int64_t> edades;
    for (const Linea_Trama &l : enviadas)
        edades.insert(T0 - l.momento);
    for (const Caso &c : casos)
        EXPECT_EQ(edades.count(c.edad), c.servida ? 1u : 0u) << c.edad;
}

TEST_F(Sala, SummariesAndWhatTheyLack)
{
    Copia &a = Nueva(1, 5);
    Activar(a);
    for (std::uint64_t s : {1, 2, 4}) {
        Linea_Trama l = Linea(Id(2), s, T0);
        Conciliacion_Tomar(&l);
    }
    struct Caso {
        const char *nombre;
        std::vector<Entrada_Resumen> resumen;
        int falta;
    } casos[] = {
        {"empty", {}, 0},
        {"the same", {{a.id, 5}, {Id(2), 2}}, 0},
        {"less", {{a.id, 3}, {Id(2), 1}}, 0},
        {"more of one's own", {{a.id, 6}}, 1},
        {"more of another, held above the gap", {{Id(2), 4}}, 1},
        {"an author unknown here", {{Id(3), 1}}, 1},
        {"an author unknown here with nothing", {{Id(3), 0}}, 0},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(Conciliacion_Nos_Falta(c.resumen.data(), (int)c.resumen.size()), c.falta) << c.nombre;
    auto m = Resumen_Como_Mapa(a);
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[a.id], 5u);
    EXPECT_EQ(m[Id(2)], 2u);
    Entrada_Resumen una[1];
    EXPECT_EQ(Conciliacion_Resumen(una, 1), 1);
}

TEST_F(Sala, APastAuthorIsRefusedOnceAThousandAreKnown)
{
    Copia &a = Nueva(1);
    Activar(a);
    for (std::uint32_t i = 2; i <= (std::uint32_t)MAX_AUTORES; i++) {
        Linea_Trama l = Linea(Id(i), 1, T0);
        ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA) << i;
    }
    EXPECT_EQ(Conciliacion_Autores(), MAX_AUTORES);
    struct Caso {
        const char *nombre;
        Linea_Trama l;
        Toma_Linea esperada;
    } casos[] = {
        {"a new author past the bound", Linea(Id(MAX_AUTORES + 1), 1, T0), LINEA_RECHAZADA},
        {"a known author's next line", Linea(Id(500), 2, T0), LINEA_NUEVA},
        {"one's own number never given", Linea(a.id, 1, T0), LINEA_FALSA},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(Conciliacion_Tomar(&c.l), c.esperada) << c.nombre;
    Linea_Trama propia;
    Conciliacion_Linea_Propia("yo", "hola", T0, &propia);
    Entrada_Resumen desconocido = {Id(MAX_AUTORES + 1), 9};
    EXPECT_EQ(Conciliacion_Nos_Falta(&desconocido, 1), 0) << "an author this copy could not take";
    // A whole summary of a thousand authors crosses in one frame.
    EXPECT_EQ(Resumen_Como_Mapa(a).size(), (std::size_t)MAX_AUTORES);
}

TEST_F(Sala, MemoryStaysBoundedUnderFakeAuthorsAndSparseNumbers)
{
    Copia &a = Nueva(1);
    Activar(a);
    int rechazadas = 0;
    for (std::uint32_t i = 2; i < 1000000; i++) {
        Linea_Trama l = Linea(Id(i), 1, T0);
        rechazadas += Conciliacion_Tomar(&l) == LINEA_RECHAZADA;
    }
    EXPECT_EQ(Conciliacion_Autores(), MAX_AUTORES);
    EXPECT_EQ(rechazadas, 1000000 - 2 - (MAX_AUTORES - 1));
    EXPECT_LE(Conciliacion_Retenidas(), MAX_LINEAS_RETENIDAS);

    // One author sends 1, 3, 5, ...: every other number missing for ever.
    Copia &b = Nueva(2);
    Activar(b);
    Id_Autor raro = Id(3);
    for (std::uint64_t s = 1; s < 200000; s += 2) {
        Linea_Trama l = Linea(raro, s, T0);
        ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA) << s;
        ASSERT_LE(Conciliacion_Sueltas(), MAX_SUELTAS_AUTOR);
    }
    // Whatever was shown is never shown again, gaps given up or not.
    for (std::uint64_t s = 1; s < 200000; s += 2) {
        Linea_Trama l = Linea(raro, s, T0);
        ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_REPETIDA) << s;
    }
    // Many authors at once, each far below its own bound: the bound in all holds.
    for (std::uint32_t autor = 10; autor < 40; autor++)
        for (std::uint64_t s = 2; s < 2 * 4000; s += 2) {
            Linea_Trama l = Linea(Id(autor), s, T0);
            ASSERT_NE(Conciliacion_Tomar(&l), LINEA_RECHAZADA);
        }
    EXPECT_LE(Conciliacion_Sueltas(), MAX_SUELTAS);
    EXPECT_GT(Conciliacion_Sueltas(), MAX_SUELTAS - 4000);
    EXPECT_EQ(Conciliacion_Retenidas(), MAX_LINEAS_RETENIDAS);
}

TEST_F(Sala, KeptLinesDropOldestFirstAndStayHeld)
{
    Copia &a = Nueva(1);
    Activar(a);
    // Numbered against their moments: the one dropped is the oldest, the last number.
    Id_Autor otro = Id(9);
    const std::uint64_t n = MAX_LINEAS_RETENIDAS + 1;
    for (std::uint64_t s = 1; s <= n; s++) {
        Linea_Trama l = Linea(otro, s, T0 - (std::int64_t)s);
        ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA);
    }
    EXPECT_EQ(Conciliacion_Retenidas(), MAX_LINEAS_RETENIDAS);
    std::set<std::uint64_t> servidas;
    Conciliacion_Faltan(NULL, 0, T0, MAX_LINEAS_RETENIDAS * 2,
                        [](void *d, const Linea_Trama *l) { ((std::set<std::uint64_t> *)d)->insert(l->secuencia); },
                        &servidas);
    EXPECT_EQ(servidas.size(), (std::size_t)MAX_LINEAS_RETENIDAS);
    EXPECT_EQ(servidas.count(n), 0u);
    Linea_Trama ida = Linea(otro, n, T0 - (std::int64_t)n);
    EXPECT_EQ(Conciliacion_Tomar(&ida), LINEA_REPETIDA);
}

TEST_F(Sala, OwnLinesFromTheStoreAreServed)
{
    // Restarted with its store: numbers up to 3 are held already, and the store gives their text.
    Copia &a = Nueva(1, 3), &b = Nueva(2);
    Activar(a);
    std::uint64_t version = Conciliacion_Version();
    for (std::uint64_t s = 1; s <= 3; s++) {
        Linea_Trama l = Linea(a.id, s, T0 - HORA);
        EXPECT_EQ(Conciliacion_Tomar(&l), LINEA_REPETIDA);
    }
    EXPECT_EQ(Conciliacion_Version(), version);
    ASSERT_GT(Converger({{&a, &b}}), 0);
    EXPECT_EQ(b.mostradas.size(), 3u);
    Activar(b);
    EXPECT_GT(Conciliacion_Version(), 0u);
}

// One forged number must not make an author's real lines look held: a number (or base) far past
// what is known of its author is refused, and no number comes near where it would wrap.
TEST_F(Sala, ANumberFarPastWhatIsKnownOfAnAuthorIsRefusedAndNothingWraps)
{
    Copia &b = Nueva(2);
    Activar(b);
    Id_Autor x = Id(7), nuevo = Id(8);
    for (std::uint64_t s = 1; s <= 5; s++) {
        Linea_Trama l = Linea(x, s, T0);
        ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA);
    }
    auto atrasada = [&](std::uint64_t s, std::uint64_t base) {
        Linea_Trama l = Linea(x, s, T0);
        l.atrasada = 1;
        l.base = base;
        return l;
    };
    struct Caso {
        const char *nombre;
        Linea_Trama l;
        Toma_Linea esperada;
    } casos[] = {
        {"live, one past the bound", Linea(x, 5 + SALTO_MAXIMO + 1, T0), LINEA_FALSA},
        {"catch-up with that base", atrasada(5 + SALTO_MAXIMO + 1, 5 + SALTO_MAXIMO + 1), LINEA_FALSA},
        {"2^64-1", Linea(x, UINT64_MAX, T0), LINEA_RECHAZADA},
        {"the last number still believed", Linea(x, 5 + SALTO_MAXIMO, T0), LINEA_NUEVA},
        {"an unknown author at the highest number", Linea(nuevo, MAX_SECUENCIA, T0), LINEA_NUEVA},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(Conciliacion_Tomar(&c.l), c.esperada) << c.nombre;
    // Neither author is muted: their next real lines are new.
    Linea_Trama seis = Linea(x, 6, T0), uno = Linea(nuevo, 1, T0);
    EXPECT_EQ(Conciliacion_Tomar(&seis), LINEA_NUEVA);
    EXPECT_EQ(Conciliacion_Tomar(&uno), LINEA_NUEVA);
    EXPECT_EQ(Conciliacion_Completo(&x), 6u);
}

// The table makes room by itself: an author with no line kept and nothing new for a day is
// forgotten, and what it had reached is remembered apart, so its lines coming again are not new.
TEST_F(Sala, AnAuthorQuietForADayIsForgottenAndItsLinesStayHeld)
{
    Copia &a = Nueva(1);
    Activar(a);
    for (std::uint32_t i = 10; i < 20; i++)
        for (std::uint64_t s = 1; s <= 3; s++) {
            Linea_Trama l = Linea(Id(i), s, T0 - 25 * HORA);
            ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA);
        }
    Linea_Trama reciente = Linea(Id(30), 1, T0 - HORA);
    ASSERT_EQ(Conciliacion_Tomar(&reciente), LINEA_NUEVA);
    EXPECT_EQ(Conciliacion_Autores(), 12);
    Conciliacion_Purgar(T0);
    EXPECT_EQ(Conciliacion_Autores(), 2) << "this copy and the author of the last hour";
    EXPECT_EQ(Conciliacion_Olvidados(), 10);
    Linea_Trama otra_vez = Linea(Id(12), 2, T0);
    EXPECT_EQ(Conciliacion_Tomar(&otra_vez), LINEA_REPETIDA);
    EXPECT_EQ(Conciliacion_Completo(&otra_vez.autor), 3u);
    // The number bound holds for a remembered author too.
    Linea_Trama lejos = Linea(Id(13), 3 + SALTO_MAXIMO + 1, T0);
    EXPECT_EQ(Conciliacion_Tomar(&lejos), LINEA_FALSA);
    EXPECT_FALSE(Conciliacion_Conoce(&lejos.autor));
}

// Numbers held above a gap count in the total while their author is known, and leave it with it.
TEST_F(Sala, AForgottenAuthorsLooseNumbersLeaveTheTotal)
{
    Copia &a = Nueva(1);
    Activar(a);
    Id_Autor x = Id(5);
    for (std::uint64_t s = 1; s < 100; s += 2) {
        Linea_Trama l = Linea(x, s, T0);
        ASSERT_EQ(Conciliacion_Tomar(&l), LINEA_NUEVA);
    }
    EXPECT_EQ(Conciliacion_Sueltas(), 49);
    Conciliacion_Olvidar_Autor(&x, 1);
    EXPECT_EQ(Conciliacion_Sueltas(), 0);
    EXPECT_EQ(Conciliacion_Autores(), 1);
}

// A copy that lacks one line of an author and holds the next serves the next with a base that
// settles nothing it lacks: the late copy still gets the missing one from the author.
TEST_F(Sala, AMiddleCopyLackingALineNeverSettlesItAwayForALateCopy)
{
    Copia &autor = Nueva(1), &medio = Nueva(2), &tarde = Nueva(3);
    for (int i = 1; i <= 5; i++) {
        Linea_Trama l = Escribir(autor, "linea", T0 - HORA + i);
        if (l.secuencia != 3)
            Enviar_En_Vivo(medio, l);
    }
    // The middle copy serves 4 and 5 again each time (what settles a link's rounds is the spreading
    // module's): a few rounds, every line shown once.
    for (int ronda = 0; ronda < 3; ronda++)
        Ronda(tarde, medio);
    std::set<std::uint64_t> vistas;
    for (const Linea_Trama &l : tarde.mostradas)
        vistas.insert(l.secuencia);
    EXPECT_EQ(vistas, (std::set<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(tarde.mostradas.size(), 4u);
    ASSERT_GT(Converger({{&tarde, &autor}}), 0);
    auto cuenta = Cuenta(tarde);
    EXPECT_EQ(cuenta.size(), 5u);
    EXPECT_EQ((cuenta[{autor.id, 3}]), 1);
}
