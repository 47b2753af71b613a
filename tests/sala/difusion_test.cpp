// How lines spread through rooms simulated in one process (tests/entorno/sala_simulada): every
// member's reconciliation and spreading state, links as queues with latency. Each case checks that
// every line is shown once by every member, and what the room sent for it.
#include <gtest/gtest.h>
#include <glib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "conciliacion.hpp"
#include "difusion.hpp"
#include "sala_simulada.hpp"

constexpr std::int64_t MS = 1000;
constexpr std::int64_t S = 1000000;

static std::uint64_t Tramas_De(const Sala_Simulada *s, std::uint8_t tipo)
{
    auto c = Simulacion_Cuentas(s).find(tipo);
    return c == Simulacion_Cuentas(s).end() ? 0 : c->second.tramas;
}

// Lines from members in turn, `entre` apart.
static void Hablar(Sala_Simulada *s, const std::vector<int> &quienes, int lineas, std::int64_t entre, const std::string &marca)
{
    for (int k = 0; k < lineas; k++) {
        Simulacion_Decir(s, quienes[(std::size_t)k % quienes.size()], marca + " " + std::to_string(k));
        Simulacion_Correr(s, entre);
    }
}

static std::vector<int> Todos(int n)
{
    std::vector<int> v;
    for (int i = 0; i < n; i++)
        v.push_back(i);
    return v;
}

struct Sala_Difusion : testing::Test {
    Sala_Simulada *s = NULL;
    void Crear(const Opciones_Sala_Simulada &o)
    {
        s = Simulacion_Nueva(o);
        Simulacion_Formar(s);
        Simulacion_Poner_A_Cero(s);
    }
    void TearDown() override
    {
        if (s != NULL)
            Simulacion_Liberar(s);
    }
};

// A room where every pair is linked: each line goes once on each of its author's links, and
// nothing else follows it but a few notes, whether one member talks or all of them do, and however
// many authors the room has known.
TEST_F(Sala_Difusion, ALineCostsAboutItsFanOutInAWholeRoom)
{
    struct Caso {
        const char *nombre;
        int miembros, autores_conocidos, hablan;
    } casos[] = {
        {"10, one talks", 10, 0, 1},
        {"10, all talk", 10, 0, 10},
        {"30, all talk, 1000 authors known", 30, MAX_AUTORES - 30, 30},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nombre);
        Opciones_Sala_Simulada o;
        o.miembros = c.miembros;
        o.autores_conocidos = c.autores_conocidos;
        Crear(o);
        std::vector<int> quienes = Todos(c.hablan);
        const int lineas = 60;
        Hablar(s, quienes, lineas, 50 * MS, "linea");
        ASSERT_TRUE(Simulacion_Esperar_Todas(s, 10 * S)) << Simulacion_Faltan(s) << " missing";
        Simulacion_Correr(s, 15 * S);  // whatever notes follow
        EXPECT_EQ(Simulacion_Repetidas(s), 0);
        double linea = (double)Simulacion_Largo_Linea(s, 0, "linea 10");
        double por_linea = (double)Simulacion_Bytes(s) / lineas;
        double notas = (double)(Tramas_De(s, TRAMA_NOTAS) + Tramas_De(s, TRAMA_RESUMEN)) / lineas;
        printf("%s: %.0f B por linea (%.2f veces el reparto), %.2f notas por linea\n", c.nombre, por_linea,
               por_linea / ((c.miembros - 1) * linea), notas);
        EXPECT_LE(por_linea, 1.5 * (c.miembros - 1) * linea);
        EXPECT_LT(notas, c.miembros);
        EXPECT_EQ(Tramas_De(s, TRAMA_RESUMEN), 0u);
        EXPECT_EQ(Simulacion_Links_Caidos(s), 0);
        Simulacion_Liberar(s);
        s = NULL;
    }
}

// Pairs that cannot link get each other's lines through one member linked with both, soon: one
// relay a line and a broken pair, not one from every member.
TEST_F(Sala_Difusion, ABrokenPairGetsEachLineThroughOneMemberSoon)
{
    Opciones_Sala_Simulada o;
    o.miembros = 10;
    Crear(o);
    Simulacion_Cortar(s, 0, 1);
    Simulacion_Correr(s, 1 * S);
    Simulacion_Poner_A_Cero(s);
    Hablar(s, {0, 1, 2}, 30, 100 * MS, "roto");
    ASSERT_TRUE(Simulacion_Esperar_Todas(s, 10 * S)) << Simulacion_Faltan(s) << " missing";
    EXPECT_EQ(Simulacion_Repetidas(s), 0);
    printf("llegada maxima %lld ms, media %.1f ms\n", (long long)(Simulacion_Maximo_Llegada(s) / MS),
           Simulacion_Media_Llegada(s) / MS);
    EXPECT_LE(Simulacion_Maximo_Llegada(s), 1500 * MS);
    // 20 of the 30 lines had one member to reach across the broken pair.
    std::uint64_t lineas = Tramas_De(s, TRAMA_LINEA);
    EXPECT_EQ(lineas, 10u * 8 + 10u * 8 + 10u * 9 + 20) << "each line on its author's links, and one relay for the pair";
}

// A member that was away (a restart with its store), and one that comes new: each is served what it
// lacks once, by one member (or split among a few), not by every member.
TEST_F(Sala_Difusion, ARestartAndALateArrivalAreCaughtUpOnce)
{
    for (int vacio : {0, 1}) {
        SCOPED_TRACE(vacio ? "late arrival" : "restart");
        Opciones_Sala_Simulada o;
        o.miembros = 10;
        Crear(o);
        for (int b = 1; b < 10; b++)
            Simulacion_Cortar(s, 0, b);
        Hablar(s, {1, 2, 3}, 200, 10 * MS, "mientras");
        Simulacion_Correr(s, 2 * S);
        Simulacion_Poner_A_Cero(s);
        Simulacion_Reiniciar(s, 0, vacio);
        ASSERT_TRUE(Simulacion_Esperar_Todas(s, 10 * S)) << Simulacion_Faltan(s) << " missing";
        Simulacion_Correr(s, 12 * S);
        EXPECT_EQ(Simulacion_Repetidas(s), 0);
        std::uint64_t servidas = Tramas_De(s, TRAMA_SERVIDA);
        printf("%llu lineas servidas para 200 que faltaban\n", (unsigned long long)servidas);
        EXPECT_GE(servidas, 200u);
        EXPECT_LE(servidas, 220u) << "served by more than one member";
        Simulacion_Liberar(s);
        s = NULL;
    }
}

// Two halves that talk for 30 s without each other, then join: every line once everywhere.
TEST_F(Sala_Difusion, APartitionThatHealsEndsWithEveryLineOnceEverywhere)
{
    Opciones_Sala_Simulada o;
    o.miembros = 10;
    Crear(o);
    for (int a = 0; a < 5; a++)
        for (int b = 5; b < 10; b++)
            Simulacion_Cortar(s, a, b);
    Hablar(s, {0, 5, 3, 8}, 120, 250 * MS, "particion");
    EXPECT_GT(Simulacion_Faltan(s), 0) << "the halves were not apart";
    for (int a = 0; a < 5; a++)
        for (int b = 5; b < 10; b++)
            Simulacion_Unir(s, a, b);
    ASSERT_TRUE(Simulacion_Esperar_Todas(s, 10 * S)) << Simulacion_Faltan(s) << " missing";
    EXPECT_EQ(Simulacion_Repetidas(s), 0);
}

// A copy of the earlier build, which knows only summaries, in a room of this build's: it gets every
// line, caught up after a restart too, and the others give it summaries as it expects them.
TEST_F(Sala_Difusion, AnEarlierBuildCopyGetsEveryLineAndIsCaughtUp)
{
    Opciones_Sala_Simulada o;
    o.miembros = 6;
    o.antiguos = 1;
    Crear(o);
    Hablar(s, Todos(6), 30, 100 * MS, "con antiguo");
    ASSERT_TRUE(Simulacion_Esperar_Todas(s, 10 * S)) << Simulacion_Faltan(s) << " missing";
    EXPECT_GT(Tramas_De(s, TRAMA_RESUMEN), 0u);
    for (int b = 1; b < 6; b++)
        Simulacion_Cortar(s, 0, b);
    Hablar(s, {1, 2}, 40, 50 * MS, "sin antiguo");
    Simulacion_Reiniciar(s, 0, 0);
    ASSERT_TRUE(Simulacion_Esperar_Todas(s, 15 * S)) << Simulacion_Faltan(s) << " missing";
    EXPECT_EQ(Simulacion_Repetidas(s), 0);
    EXPECT_EQ(Simulacion_Links_Caidos(s), 0);
}

// A hundred members, a tenth of the pairs broken, a partition that heals, a member restarted: the
// room converges with every line once at every member.
TEST_F(Sala_Difusion, AHundredWithBrokenPairsAndAPartitionConverge)
{
    Opciones_Sala_Simulada o;
    o.miembros = 100;
    o.rotos = 0.1;
    o.semilla = 7;
    Crear(o);
    std::mt19937 azar(11);
    std::vector<int> quienes;
    for (int k = 0; k < 20; k++)
        quienes.push_back((int)(azar() % 100));
    Hablar(s, quienes, 60, 50 * MS, "cien");
    for (int a = 0; a < 20; a++)
        for (int b = 20; b < 100; b++)
            Simulacion_Cortar(s, a, b);
    Hablar(s, {0, 50, 10, 90}, 40, 100 * MS, "partida");
    Simulacion_Reiniciar(s, 60, 0);
    for (int a = 0; a < 20; a++)
        for (int b = 20; b < 100; b++)
            if ((a * 31 + b * 17) % 10 != 0)  // a tenth stay broken
                Simulacion_Unir(s, a, b);
    ASSERT_TRUE(Simulacion_Esperar_Todas(s, 20 * S)) << Simulacion_Faltan(s) << " missing";
    EXPECT_EQ(Simulacion_Repetidas(s), 0);
    EXPECT_EQ(Simulacion_Links_Caidos(s), 0);
}

// ---- One copy's module against a scripted link ----

namespace {
struct Guion {
    std::vector<std::vector<std::uint8_t>> enviadas;
    std::int64_t ahora = 1;
    int soltado = 0;
};
Guion guion;
int G_Enviar(void *, int, const std::uint8_t *t, std::size_t n)
{
    guion.enviadas.emplace_back(t, t + n);
    return 0;
}
std::size_t G_Pendiente(void *, int) { return 0; }
void G_Soltar(void *, int, const char *) { guion.soltado++; }
void G_Nueva(void *, const Linea_Trama *, int) {}
std::int64_t G_Utc(void *) { return 1800000000LL * 1000000 + guion.ahora; }
std::int64_t G_Mono(void *) { return guion.ahora; }
}  // namespace

// One copy's modules, fresh, against scripted links; put back as they were at the end.
struct Difusion_Hostil : testing::Test {
    Conciliacion_Estado *c = NULL;
    Difusion_Estado *d = NULL;
    Id_Autor yo;
    void SetUp() override
    {
        static const Salida_Difusion salida = {G_Enviar, G_Pendiente, G_Soltar, G_Nueva, G_Utc, G_Mono, NULL};
        Difusion_Salida(&salida);
        guion = Guion();
        c = Conciliacion_Cambiar(NULL);
        d = Difusion_Cambiar(NULL);
        memset(yo.b, 1, sizeof yo.b);
        Conciliacion_Iniciar(&yo, 0);
        Difusion_Lista();
    }
    void TearDown() override
    {
        Difusion_Liberar(Difusion_Cambiar(d));
        Conciliacion_Liberar(Conciliacion_Cambiar(c));
    }
    // A frame's contents from link `enlace`, as they would come.
    static int Llega(int enlace, const std::uint8_t *trama, std::size_t largo)
    {
        return Difusion_Trama(enlace, trama[0], trama + CABECERA_TRAMA, largo - CABECERA_TRAMA);
    }
};

static Id_Autor Id_Falso(std::uint32_t n)
{
    Id_Autor id;
    memset(id.b, 0x77, sizeof id.b);
    memcpy(id.b, &n, sizeof n);
    return id;
}

static Linea_Trama Linea_Falsa(const Id_Autor &autor, std::uint64_t secuencia)
{
    Linea_Trama l;
    memset(&l, 0, sizeof l);
    l.autor = autor;
    l.secuencia = secuencia;
    l.momento = l.recibida = G_Utc(NULL);
    g_strlcpy(l.nick, "falso", sizeof l.nick);
    g_strlcpy(l.texto, "x", sizeof l.texto);
    return l;
}

// Catch-up lines nobody asked for: a link may bring what it was asked and some slack, no more.
TEST_F(Difusion_Hostil, UnaskedCatchUpLinesPastTheSlackDropTheLink)
{
    Difusion_Alta(5);
    std::uint8_t area[CABECERA_TRAMA + 8 + 200];
    Id_Autor autor = Id_Falso(1);
    int r = 0, tomadas = 0;
    for (std::uint64_t s = 1; s <= 2 * MAX_LINEAS_PONERSE_AL_DIA + 1 && r == 0; s++) {
        Linea_Trama l = Linea_Falsa(autor, s);
        l.atrasada = 1;
        l.base = s;
        r = Llega(5, area, Trama_Servida(&l, G_Utc(NULL), area, sizeof area));
        tomadas += r == 0;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(tomadas, 2 * MAX_LINEAS_PONERSE_AL_DIA);
}

// Links that bring authors nobody else names, closed in the normal way, take those authors with
// them: four links of nearly the per-link cap no longer fill the table for a new member.
TEST_F(Difusion_Hostil, AuthorsOnlyAGoneLinkBroughtGoWithIt)
{
    std::uint8_t area[CABECERA_TRAMA + 200];
    std::uint32_t n = 0;
    for (int enlace = 10; enlace < 14; enlace++) {
        Difusion_Alta(enlace);
        for (int k = 0; k < MAX_AUTORES_POR_ENLACE - 1; k++) {
            Linea_Trama l = Linea_Falsa(Id_Falso(++n), 1);
            ASSERT_EQ(Llega(enlace, area, Trama_Linea(&l, area, sizeof area)), 0);
        }
    }
    EXPECT_EQ(Conciliacion_Autores(), 1 + 4 * (MAX_AUTORES_POR_ENLACE - 1));
    // One of them named by a second link stays.
    Difusion_Alta(20);
    Entrada_Resumen nombrado = {Id_Falso(1), 1};
    ASSERT_EQ(Llega(20, area, Trama_Entradas(TRAMA_NOTAS, &nombrado, 1, area, sizeof area)), 0);
    for (int enlace = 10; enlace < 14; enlace++)
        Difusion_Baja(enlace);
    EXPECT_EQ(Conciliacion_Autores(), 2);
    EXPECT_TRUE(Conciliacion_Conoce(&nombrado.autor));
    // Their lines coming again are not new.
    Difusion_Alta(21);
    Linea_Trama vieja = Linea_Falsa(Id_Falso(2), 1);
    guion.enviadas.clear();
    ASSERT_EQ(Llega(21, area, Trama_Linea(&vieja, area, sizeof area)), 0);
    EXPECT_EQ(Conciliacion_Completo(&vieja.autor), 1u);
    EXPECT_EQ(Conciliacion_Olvidados(), 4 * (MAX_AUTORES_POR_ENLACE - 1) - 2);
    // A link past the cap is dropped.
    Difusion_Alta(22);
    int r = 0;
    for (int k = 0; k <= MAX_AUTORES_POR_ENLACE && r == 0; k++) {
        Linea_Trama l = Linea_Falsa(Id_Falso(5000 + (std::uint32_t)k), 1);
        r = Llega(22, area, Trama_Linea(&l, area, sizeof area));
    }
    EXPECT_EQ(r, -1);
}

// A member that asks for everything again and again, or for authors and numbers that do not
// exist, gets each line held at most once, and requests faster than the bound drop its link.
TEST_F(Difusion_Hostil, RepeatedRequestsServeEachLineOncePerLink)
{
    for (int i = 0; i < 300; i++) {
        Linea_Trama l;
        Conciliacion_Linea_Propia("yo", ("linea " + std::to_string(i)).c_str(), G_Utc(NULL), &l);
    }
    Difusion_Alta(5);
    guion.enviadas.clear();
    Entrada_Resumen todo[2] = {{yo, 0}, {}};
    memset(todo[1].autor.b, 9, sizeof todo[1].autor.b);
    todo[1].completo = 0;
    std::uint8_t area[128];
    std::size_t largo = Trama_Entradas(TRAMA_PEDIDO, todo, 2, area, sizeof area);
    auto servidas = [] {
        int n = 0;
        for (auto &t : guion.enviadas)
            n += t[0] == TRAMA_SERVIDA;
        return n;
    };
    for (int vez = 0; vez < 5; vez++) {
        guion.ahora += 200 * MS;
        ASSERT_EQ(Difusion_Trama(5, TRAMA_PEDIDO, area + CABECERA_TRAMA, largo - CABECERA_TRAMA), 0);
        for (int k = 0; k < 20; k++)
            Difusion_Paso();
    }
    EXPECT_EQ(servidas(), 300) << "asked five times, served once";
    // Requests past the bound within one second drop the link.
    int r = 0;
    for (int k = 0; k <= MAX_NOTAS_POR_SEGUNDO && r == 0; k++)
        r = Difusion_Trama(5, TRAMA_PEDIDO, area + CABECERA_TRAMA, largo - CABECERA_TRAMA);
    EXPECT_EQ(r, -1);
    // A number far past what this copy holds of its own lines is forged.
    Difusion_Alta(6);
    Entrada_Resumen falsa = {yo, 300 + SALTO_MAXIMO + 1};
    largo = Trama_Entradas(TRAMA_NOTAS, &falsa, 1, area, sizeof area);
    EXPECT_EQ(Difusion_Trama(6, TRAMA_NOTAS, area + CABECERA_TRAMA, largo - CABECERA_TRAMA), -1);
}
